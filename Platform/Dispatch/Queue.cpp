/*
 * Runs queued tasks one at a time, on a thread of the queue's own or on the main thread. Posting
 * puts a task on the ready list or into a map ordered by due time, both under the core's mutex;
 * the running side moves due tasks to the ready list and takes them from its front. It is woken by
 * a condition variable or, for a bound main queue, by a callback into the outer event loop. Tasks
 * run with the mutex released, so they can queue more work.
 */
#include "Platform/Dispatch/QueueCore.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel::dispatch {
namespace {

[[noreturn]] void fail(const char* what, const std::string& label) {
    std::fprintf(stderr, "dispatch: %s (queue \"%s\")\n", what, label.c_str());
    std::abort();
}

// The kernel coalesces a thread's timed waits within its timer slack, which is what a leeway allows.
void applySlack(Duration leeway) {
    thread_local long current = -1;
    // Slack is in nanoseconds with a floor of 50,000: a leeway of zero gives 50,000 and one of 2
    // ms gives 2,000,000. The last value is cached per thread, as the kernel setting is, to save
    // repeated system calls.
    long wanted = static_cast<long>(std::max<Duration::rep>(leeway.count(), 50'000));
    if (wanted != current) {
        ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(wanted), 0, 0, 0);
        current = wanted;
    }
}

// Must run on the new thread itself, since both settings apply to the caller. Linux limits thread
// names to 15 characters plus the NUL and refuses longer ones, hence the cut.
void prepareThread(const std::string& label, QualityOfService qos) {
    ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
    int nice = qos == QualityOfService::background ? 10 : qos == QualityOfService::utility ? 5 : 0;
    if (nice != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
}

} // namespace

std::thread startThread(std::function<void()> body) {
    // Blocked in the creating thread around the start, the new thread inherits the mask: set inside
    // it, a signal could still reach it in between.
    sigset_t signals, previous;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
    std::thread thread(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

void QueueCore::post(Task task) {
    std::unique_lock lock(mutex);
    // Stored before the closed check, so a closed queue keeps the task without running or
    // destroying it.
    ready.push_back(std::move(task));
    if (closed) return;
    if (mainWaker) {
        requestWake(lock, std::chrono::steady_clock::now());
    } else {
        lock.unlock();
        wake.notify_one();
    }
}

void QueueCore::postAt(TimePoint due, Duration leeway, Task task) {
    std::unique_lock lock(mutex);
    // Only a new front of the map changes when the running side must wake. With the front due in 5
    // s, a task due in 8 s needs no signal, but one due in 2 s does.
    bool earliest = delayed.empty() || due < delayed.begin()->first;
    delayed.emplace(due, Delayed{leeway, std::move(task)});
    if (!earliest || closed) return;
    if (mainWaker) {
        requestWake(lock, due);
    } else {
        lock.unlock();
        wake.notify_one();
    }
}

// Called with the lock held. An outstanding request at or before `at` already covers it; otherwise
// the lock is released, so callers must not touch guarded state afterwards.
void QueueCore::requestWake(std::unique_lock<std::mutex>& lock, TimePoint at) {
    if (wakeRequested && *wakeRequested <= at) return;
    wakeRequested = at;
    // Copied under the lock because the member may be swapped out meanwhile, and called after
    // unlocking because the callback may enter the queue again.
    auto waker = mainWaker;
    lock.unlock();
    waker(at);
}

void QueueCore::moveDue(TimePoint now) {
    while (!delayed.empty() && delayed.begin()->first <= now) {
        ready.push_back(std::move(delayed.begin()->second.task));
        delayed.erase(delayed.begin());
    }
}

void QueueCore::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        moveDue(std::chrono::steady_clock::now());
        if (!ready.empty()) {
            Task task = std::move(ready.front());
            ready.pop_front();
            lock.unlock();
            task();
            task = nullptr; // release what the task captured before taking the lock again
            lock.lock();
            continue;
        }
        // Checked only when nothing is ready, so tasks queued before the stop still run, while
        // delayed ones not yet due are left behind.
        if (stopping) return;
        if (delayed.empty()) {
            wake.wait(lock);
        } else {
            applySlack(delayed.begin()->second.leeway);
            wake.wait_until(lock, delayed.begin()->first);
        }
    }
}

std::optional<TimePoint> QueueCore::drain() {
    std::unique_lock lock(mutex);
    if (closed) return std::nullopt;
    // The wake that led here is used up; left in place, it would suppress later requests.
    wakeRequested.reset();
    moveDue(std::chrono::steady_clock::now());
    std::deque<Task> batch;
    // Only the tasks ready now are run. Those they queue wait for another wake, so the outer event
    // loop gets its turn in between.
    batch.swap(ready);
    lock.unlock();
    for (auto& task : batch) task();
    batch.clear();
    lock.lock();
    if (!ready.empty()) {
        requestWake(lock, std::chrono::steady_clock::now());
        return std::chrono::steady_clock::now();
    }
    if (delayed.empty()) return std::nullopt;
    TimePoint next = delayed.begin()->first;
    requestWake(lock, next);
    return next;
}

Queue::Queue(std::string label, QualityOfService qos) : core_(std::make_shared<QueueCore>(std::move(label))) {
    // The thread holds its own reference to the core, so the core lasts as long as the loop does.
    thread_ = startThread([core = core_, qos] {
        prepareThread(core->label, qos);
        core->run();
    });
    core_->runner = thread_.get_id();
}

Queue::Queue(MainTag) : core_(std::make_shared<QueueCore>("main")) {}

Queue::~Queue() {
    if (!thread_.joinable()) return; // the main queue lives for the process
    if (isCurrent()) fail("a queue cannot be destroyed from its own thread", core_->label);
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_one();
    thread_.join();
    // Declared before the lock and so destroyed after it is released: destructors of the dropped
    // tasks can use the core without deadlock.
    std::multimap<TimePoint, QueueCore::Delayed> dropped;
    std::lock_guard lock(core_->mutex);
    dropped.swap(core_->delayed);
}

const std::string& Queue::label() const { return core_->label; }

void Queue::async(Task task) { core_->post(std::move(task)); }

void Queue::asyncAfter(Duration delay, Task task) {
    core_->postAt(std::chrono::steady_clock::now() + delay, Duration::zero(), std::move(task));
}

// The posted closure refers to locals of this call, so it must not return before the task has
// finished. The predicate covers a task that finishes before the wait begins.
void Queue::runAndWait(const Task& task) {
    if (isCurrent()) fail("sync onto the queue that is running would deadlock", core_->label);
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    core_->post([&] {
        task();
        // Notifying under the mutex keeps the waiter from returning and destroying doneSignal
        // while notify_one() still uses it.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

bool Queue::isCurrent() const { return core_->runner.load() == std::this_thread::get_id(); }

void Queue::assertCurrent() const {
    if (!isCurrent()) fail("called off the queue it is confined to", core_->label);
}

Queue& Queue::main() {
    static Queue* queue = new Queue(MainTag{}); // never destroyed: tasks may be queued during exit
    return *queue;
}

void Queue::dispatchMain() {
    runMain();
    std::exit(0);
}

void Queue::runMain() {
    QueueCore& core = *main().core_;
    {
        std::lock_guard lock(core.mutex);
        // Clears an earlier stopMain(), so that the main queue can be run again.
        core.stopping = false;
    }
    core.runner = std::this_thread::get_id();
    core.run();
}

void Queue::stopMain() {
    QueueCore& core = *main().core_;
    {
        std::lock_guard lock(core.mutex);
        core.stopping = true;
    }
    core.wake.notify_one();
}

void Queue::bindMain(std::function<void(TimePoint)> wake) {
    QueueCore& core = *main().core_;
    core.runner = std::this_thread::get_id();
    std::unique_lock lock(core.mutex);
    core.mainWaker = std::move(wake);
    // A request made to a previous loop means nothing to the new one and would hold back its first
    // wake.
    core.wakeRequested.reset();
    core.closed = false;
    lock.unlock();
    // Runs tasks queued before the binding and asks the new loop for a wake for the next delayed
    // one. The runner was set above because drainMain() aborts on any other thread.
    drainMain();
}

void Queue::closeMain() {
    QueueCore& core = *main().core_;
    // Outlives the locked block, so the callback and what it captured are destroyed without the
    // mutex held.
    std::function<void(TimePoint)> released;
    {
        std::lock_guard lock(core.mutex);
        core.closed = true;
        released.swap(core.mainWaker);
    }
}

void Queue::drainMain() {
    Queue& queue = main();
    queue.assertCurrent();
    // The returned time can be ignored, because drain() has already asked the bound loop for that
    // wake.
    queue.core_->drain();
}

} // namespace ostrel::dispatch
