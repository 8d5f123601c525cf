/*
 * Runs a handler repeatedly on a queue, with one current entry queued at a time. Firing queues the
 * next entry first and then runs the handler unlocked; suspend leaves the entry in place, while
 * cancel makes it stale by moving the generation on.
 */
#include "Platform/Dispatch/QueueCore.hpp"

namespace ostrel::dispatch {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    std::weak_ptr<QueueCore> core;
    Duration interval;
    Duration leeway;

    std::mutex mutex; // guards everything below
    std::condition_variable finished;
    Task handler;
    TimePoint nextDue;
    std::uint64_t generation = 0; // entries of an older generation are stale and ignored
    bool armed = false;           // an entry of the current generation is on the queue
    bool suspended = true;
    bool cancelled = false;
    bool running = false;

    // The caller holds the mutex, which the unnamed parameter stands for. With the queue gone
    // nothing is queued and armed stays false.
    void arm(std::unique_lock<std::mutex>&) {
        auto queue = core.lock();
        if (!queue) return;
        armed = true;
        std::uint64_t current = ++generation;
        queue->postAt(nextDue, leeway, [weak = weak_from_this(), current] {
            if (auto state = weak.lock()) state->fire(current);
        });
    }

    void fire(std::uint64_t current) {
        std::unique_lock lock(mutex);
        if (cancelled || current != generation) return;
        armed = false;
        if (suspended) return; // resume arms again, and the missed fire is delivered then
        auto now = std::chrono::steady_clock::now();
        // Due times keep to their grid unless a whole interval was missed. Due at 100 with
        // interval 10: at 103 the next is 110, at 125 it is 135.
        nextDue += interval;
        if (nextDue <= now) nextDue = now + interval; // fires missed while busy collapse into this one
        arm(lock);
        running = true;
        Task run = handler;
        lock.unlock();
        run();
        // Drops the copy before running is cleared, so a waiting cancel returns after its captures
        // are released.
        run = nullptr;
        lock.lock();
        running = false;
        if (cancelled) handler = nullptr;
        finished.notify_all();
    }
};

Timer::Timer(Queue& queue, Duration firstDelay, Duration interval, Duration leeway, Task handler)
    : state_(std::make_shared<State>()) {
    state_->core = queue.core_;
    // A zero or negative interval becomes one tick, so the due time moves forward on each fire.
    state_->interval = interval > Duration::zero() ? interval : Duration(1);
    state_->leeway = leeway;
    state_->handler = std::move(handler);
    state_->nextDue = std::chrono::steady_clock::now() + firstDelay;
}

Timer::~Timer() { cancel(); }

void Timer::resume() {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled || !state_->suspended) return;
    state_->suspended = false;
    // An entry left from before the suspension still counts, so a quick suspend and resume does
    // not queue a second one.
    if (!state_->armed) state_->arm(lock);
}

void Timer::suspend() {
    std::lock_guard lock(state_->mutex);
    state_->suspended = true;
}

void Timer::cancel() {
    Task released;
    std::unique_lock lock(state_->mutex);
    state_->cancelled = true;
    ++state_->generation;
    auto queue = state_->core.lock();
    bool onQueue = queue && queue->runner.load() == std::this_thread::get_id();
    // Elsewhere, wait for the handler to end. On the queue's own thread that wait would never
    // finish, so fire clears the handler instead.
    if (state_->running && !onQueue) state_->finished.wait(lock, [&] { return !state_->running; });
    if (!state_->running) released = std::move(state_->handler);
    lock.unlock(); // the handler's captures are released outside the lock
}

bool Timer::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

} // namespace ostrel::dispatch
