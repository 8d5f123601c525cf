#pragma once

// The task lists of one queue, shared with its timers and signal sources (which hold it weakly, so a
// timer that outlives its queue simply stops). Internal to Dispatch.

#include "Platform/Dispatch/Dispatch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace ostrel::dispatch {

struct QueueCore {
    explicit QueueCore(std::string name) : label(std::move(name)) {}

    struct Delayed {
        Duration leeway;
        Task task;
    };

    const std::string label;
    std::atomic<std::thread::id> runner{}; // the thread running the queue (the bound thread for main)

    std::mutex mutex; // guards everything below
    std::condition_variable wake;
    std::deque<Task> ready;
    std::multimap<TimePoint, Delayed> delayed;
    bool stopping = false;
    std::function<void(TimePoint)> mainWaker; // main queue bound to another event loop
    bool closed = false;                      // main queue that runs nothing more (closeMain)
    std::optional<TimePoint> wakeRequested;   // the earliest wake asked of that loop

    void post(Task task);
    void postAt(TimePoint due, Duration leeway, Task task);
    // Runs the queue on the calling thread until `stopping` and nothing is ready.
    void run();
    // Runs what is due without waiting; returns when the next delayed task is due.
    std::optional<TimePoint> drain();

private:
    void requestWake(std::unique_lock<std::mutex>& lock, TimePoint at);
    void moveDue(TimePoint now);
};

} // namespace ostrel::dispatch
