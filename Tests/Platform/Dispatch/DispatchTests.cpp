/*
 * Drives a serial queue, timers, a signal source and the main queue with closures that mostly
 * write plain locals on another thread, then checks those locals from the test thread. The locals
 * need no locks because the tests meet the queue before reading them: an empty sync returns once
 * the tasks queued ahead of it have run, and an Events count is passed on under its mutex. Lower
 * time bounds are exact, while waits for something to happen use a scaled limit, so a slow machine
 * delays a test rather than failing it.
 */
#include "Platform/Dispatch/Dispatch.hpp"
#include "Tests/Support/Eventually.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace ostrel::dispatch;
using namespace std::chrono_literals;

namespace {

// Waits for a count of events from other threads.
class Events {
public:
    // Notifies with the lock still held: a waiter cannot return, and its test destroy this object,
    // while notify_all is still using the condition variable.
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Counts are totals since construction, so events that came before the call satisfy it at
    // once. To wait for one more, pass the current count plus one. False means the scaled limit
    // ran out.
    bool waitFor(int count, std::chrono::milliseconds limit = ostrel::testing::settleLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, ostrel::testing::scaled(limit), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace

TEST(Queue, RunsTasksInOrderOnItsOwnThread) {
    Queue queue("Test.Order");
    std::vector<int> seen;
    bool confined = true;
    // The index is captured by copy because the loop moves on while tasks run; a reference would
    // show later values or a dead variable.
    for (int i = 0; i < 500; ++i)
        queue.async([&, i] {
            confined = confined && queue.isCurrent();
            seen.push_back(i);
        });
    // Queued behind the 500 tasks, so its return means they have finished writing seen and
    // confined.
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_TRUE(confined);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(Queue, SyncReturnsTheResultAndTheException) {
    Queue queue("Test.Sync");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    // The explicit int return type keeps this a call that should give a value, so the exception
    // must replace the result on its way back to the caller.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
}

TEST(Queue, DelayedTasksRunByTheirTimeNotBefore) {
    Queue queue("Test.After");
    std::vector<int> seen;
    Events done;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    // Posted latest first: the order 0, 1, 2 can only come from the due times, not from the order
    // of the calls.
    queue.asyncAfter(60ms, [&] {
        seen.push_back(2);
        done.add();
    });
    queue.asyncAfter(20ms, [&] {
        firstAt = std::chrono::steady_clock::now() - start;
        seen.push_back(1);
    });
    queue.async([&] { seen.push_back(0); });
    ASSERT_TRUE(done.waitFor(1));
    // The count rises inside the last task, so this waits until that task has returned.
    queue.sync([] {});
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_GE(firstAt, 20ms);
}

TEST(QueueDeathTest, ConfinementAndSelfSyncAbort) {
    // This style starts the test program afresh for the dying statement instead of only forking,
    // which would carry over no thread but the caller's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Queue queue("Test.Confined");
            queue.assertCurrent();
        },
        "Test.Confined");
    // The outer task occupies the queue's only thread, so the inner sync would wait for itself for
    // ever.
    EXPECT_DEATH(
        {
            Queue queue("Test.Deadlock");
            queue.sync([&] { queue.sync([] {}); });
        },
        "deadlock");
}

TEST(Timer, FirstFireWaitsForTheDelayThenRepeats) {
    Queue queue("Test.Timer");
    Events fired;
    std::vector<std::chrono::steady_clock::duration> at;
    auto start = std::chrono::steady_clock::now();
    Timer timer(queue, 50ms, 20ms, 1ms, [&] {
        at.push_back(std::chrono::steady_clock::now() - start);
        fired.add();
    });
    // Longer than the 50 ms delay, so a timer that started by itself would have fired by now.
    std::this_thread::sleep_for(70ms);
    EXPECT_EQ(fired.count(), 0) << "created suspended";
    timer.resume();
    ASSERT_TRUE(fired.waitFor(3));
    timer.cancel();
    queue.sync([] {});
    EXPECT_GE(at.front(), 50ms);
    int count = fired.count();
    // Room for three more 20 ms periods, enough for a timer that was still running to show itself.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.count(), count) << "no fire after cancel";
}

TEST(Timer, SuspendHoldsFiresAndResumeDeliversOneMissed) {
    Queue queue("Test.Suspend");
    Events fired;
    Timer timer(queue, 0ms, 10ms, 0ms, [&] { fired.add(); });
    timer.resume();
    ASSERT_TRUE(fired.waitFor(1));
    timer.suspend();
    // Lets a fire that was already queued run before the count is taken as the held one.
    queue.sync([] {});
    int held = fired.count();
    std::this_thread::sleep_for(60ms);
    EXPECT_LE(fired.count(), held + 1); // at most a fire that was already on its way
    held = fired.count();
    timer.resume();
    ASSERT_TRUE(fired.waitFor(held + 1));
}

TEST(Timer, CancelWaitsForARunningHandler) {
    Queue queue("Test.Cancel");
    Events entered;
    std::atomic<bool> finished{false};
    // The handler reports its entry and then sleeps, so cancel is called while it runs; finished
    // is true afterwards only if cancel waited. The 1 s period keeps a second fire out of the
    // test.
    Timer timer(queue, 0ms, 1s, 0ms, [&] {
        entered.add();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    timer.resume();
    ASSERT_TRUE(entered.waitFor(1));
    timer.cancel();
    EXPECT_TRUE(finished);
}

TEST(Timer, CancelFromItsOwnHandlerStopsIt) {
    Queue queue("Test.SelfCancel");
    Events fired;
    // Declared first so that the handler can refer to it. The timer is created suspended, so the
    // handler cannot run before the pointer is set.
    std::unique_ptr<Timer> timer;
    timer = std::make_unique<Timer>(queue, 0ms, 5ms, 0ms, [&] {
        fired.add();
        timer->cancel();
    });
    timer->resume();
    ASSERT_TRUE(fired.waitFor(1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.count(), 1);
    // The count rises before the handler calls cancel, so this makes sure the handler has left the
    // timer before it is destroyed.
    queue.sync([] {});
}

TEST(SignalSource, DeliversOntoTheQueue) {
    Queue queue("Test.Signals");
    Events got;
    bool onQueue = false;
    SignalSource term(SIGTERM, queue, [&] {
        onQueue = queue.isCurrent();
        got.add();
    });
    term.resume();
    // Addressed to the whole process, whose default action on SIGTERM is to end, so surviving this
    // line already shows that the source took the signal over.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(got.waitFor(1));
    queue.sync([] {});
    EXPECT_TRUE(onQueue);
    term.cancel();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0); // blocked and unheard: the process lives on
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(got.count(), 1);
}

TEST(MainQueue, RunsOnTheCallingThreadUntilStopped) {
    Queue worker("Test.Worker");
    std::vector<int> seen;
    bool onMain = false;
    // The worker may post before or after runMain begins, and both have to work. The delayed task
    // stops the loop; without that call runMain would not return.
    worker.async([&] {
        Queue::main().async([&] { seen.push_back(1); });
        Queue::main().asyncAfter(10ms, [&] {
            onMain = Queue::main().isCurrent();
            seen.push_back(2);
            Queue::stopMain();
        });
    });
    Queue::runMain();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_TRUE(onMain);
}

TEST(MainQueue, BoundLoopIsWokenAndDrains) {
    std::mutex mutex;
    std::vector<TimePoint> wakes;
    // The callback guards its vector because a post can call it from the posting thread.
    Queue::bindMain([&](TimePoint at) {
        std::lock_guard lock(mutex);
        wakes.push_back(at);
    });
    int ran = 0;
    Queue worker("Test.Poster");
    // Posting from inside a sync means the post is complete, wake included, when this returns,
    // while the posted task itself waits for drainMain.
    worker.sync([&] { Queue::main().async([&] { ++ran; }); });
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(wakes.size(), 1u);
    }
    Queue::drainMain();
    EXPECT_EQ(ran, 1);
    // The main queue is shared by the whole process and the callback refers to locals of this
    // test, so it must be unbound before they go.
    Queue::bindMain({});
}
