#pragma once

// Serial queues, timers and signal sources: the execution model of the daemon, the updater and the
// application's background work.
//
// A serial queue is one thread with a task list: tasks run one at a time in the order they were
// queued, delayed tasks when their time has come. The main queue has no thread of its own: a program
// without Qt runs it from main with `Queue::dispatchMain()`, the application binds it to Qt's event loop
// with `Queue::bindMain`. Every thread a queue starts blocks SIGTERM and SIGINT, so that signal sources
// see them.
//
// Confinement: each queue's state is guarded by its own mutex; `async`, `asyncAfter` and `sync` may be
// called from any thread. Timers and signal sources may be resumed, suspended and cancelled from any
// thread; their handlers run on their queue.

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace ostrel::dispatch {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// How urgent a queue's work is; background and utility queues run at a lower scheduling priority.
enum class QualityOfService { unspecified, userInteractive, userInitiated, utility, background };

struct QueueCore; // shared by a queue, its timers and the signal sources aimed at it

class Queue {
public:
    explicit Queue(std::string label, QualityOfService qos = QualityOfService::unspecified);
    // Runs what was already queued, drops delayed tasks, and joins the thread. Destroying a queue
    // from its own thread is a programming error and aborts.
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const;

    void async(Task task);
    void asyncAfter(Duration delay, Task task);

    // Runs `work` on the queue and waits for it; its result or exception comes back to the caller.
    // Calling it from the queue itself would deadlock, so that aborts with the queue's label.
    template <typename F>
    auto sync(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
        std::exception_ptr failure;
        runAndWait([&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    result.emplace(true);
                } else {
                    result.emplace(work());
                }
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }

    // Whether the calling thread is the one running this queue.
    bool isCurrent() const;
    // Aborts with the queue's label unless the calling thread runs this queue.
    void assertCurrent() const;

    // The main queue of the process.
    static Queue& main();
    // Runs the main queue on the calling thread for ever (programs without Qt).
    [[noreturn]] static void dispatchMain();
    // Runs the main queue on the calling thread until `stopMain` is called (tests, tools).
    static void runMain();
    static void stopMain();
    // Binds the main queue to another event loop, which then owns the calling thread: `wake(at)` asks
    // that loop to call `drainMain()` on this thread at or after `at` (now, for tasks queued now).
    // `wake` may be called from any thread.
    static void bindMain(std::function<void(TimePoint at)> wake);
    // Runs every task of the main queue that is due; for an event loop bound with `bindMain`.
    static void drainMain();
    // Ends the main queue's delivery for good (until `bindMain` binds it again): from now on no task
    // runs, neither those already queued nor those queued later, and the bound loop is woken no more.
    // The tasks are kept, not destroyed: what they hold may belong to objects on their way out. For a
    // program whose interface is ending.
    static void closeMain();

private:
    struct MainTag {};
    explicit Queue(MainTag);
    void runAndWait(const Task& task);

    friend class Timer;
    friend class SignalSource;
    std::shared_ptr<QueueCore> core_;
    std::thread thread_;
};

// A repeating timer on a queue: first fire `firstDelay` after construction, then every `interval`.
// The fire may come up to `leeway` late, so the system can coalesce wake-ups. Fires missed while the
// queue was busy or the timer suspended are delivered once. Created suspended.
class Timer {
public:
    Timer(Queue& queue, Duration firstDelay, Duration interval, Duration leeway, Task handler);
    // Cancels.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void resume();
    void suspend();
    // No handler starts after this returns. Called from another thread while the handler runs, it
    // waits for the handler to finish, so that what the handler uses can be released afterwards.
    void cancel();
    bool cancelled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Starts a thread with SIGTERM and SIGINT blocked from its first instruction, so that those signals
// reach only their signal sources. Every thread of the stand-ins starts this way.
std::thread startThread(std::function<void()> body);

// Delivers a signal to a handler on a queue. The signal is blocked in the constructing thread (and in
// every queue thread) and read on a thread of its own, so it never interrupts other code. Construct
// signal sources in main before starting threads that are not queues. Created suspended.
class SignalSource {
public:
    SignalSource(int signal, Queue& queue, Task handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    void resume();
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace ostrel::dispatch
