/*
 * Drives an update schedule through successes, failures, sleep, wake and network changes, then
 * asks whether an update is due. Each time is passed in as a number of seconds, so no test waits
 * or reads a clock. The first test checks the decision at the edges of each waiting period, the
 * second the growth of the retry delay, and the third the fields that events leave alone.
 */
#include "OstrelUpdateCore/AutomaticUpdateSchedule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ostrel {
namespace {

// Intervals in seconds: 24 * 3600 = 86400 for a day, and 30 such days = 2592000 for a month.
constexpr double daily = 86400;
constexpr double monthly = 2592000;
constexpr double t = 1'800'000'000;

struct DueCase {
    std::string name;
    std::function<void(AutomaticUpdateSchedule&)> events;
    double now;
    double frequency;
    bool due;
};

// Each waiting period is tested on both sides of its end, which itself counts as due: 59 s against
// 60 s, 29.9 s against 30 s. Success, attempt or wake times later than `now` must not hold an
// update back, or a clock set back could block it for a long time.
TEST(AutomaticUpdateSchedule, DueTable) {
    const DueCase cases[] = {
        {"fresh", [](auto&) {}, t, daily, true},
        {"fresh but asleep", [](auto& s) { s.willSleep(); }, t, daily, false},
        {"fresh but offline", [](auto& s) { s.networkChanged(false); }, t, daily, false},
        {"one second before the day", [](auto& s) { s.succeeded(t); }, t + daily - 1, daily, false},
        {"a day after success", [](auto& s) { s.succeeded(t); }, t + daily, daily, true},
        {"clock set back behind success", [](auto& s) { s.succeeded(t + 3600); }, t, daily, true},
        {"59 s after a failure", [](auto& s) { s.failed(t); }, t + 59, daily, false},
        {"60 s after a failure", [](auto& s) { s.failed(t); }, t + 60, daily, true},
        {"failure retried within a monthly interval",
         [](auto& s) {
             // The success 10 s ago would hold the next update back for 30 days; the pending
             // failure replaces that with its own 60 s wait.
             s.succeeded(t - 10);
             s.failed(t);
         },
         t + 60, monthly, true},
        {"second failure waits 300 s",
         [](auto& s) {
             // The 300 s count from the latest failure at t, not from the first, so t + 299 is one
             // second short.
             s.failed(t - 100);
             s.failed(t);
         },
         t + 299, daily, false},
        {"clock set back behind attempt", [](auto& s) { s.failed(t + 100); }, t, daily, true},
        {"29.9 s after wake", [](auto& s) { s.didWake(t); }, t + 29.9, daily, false},
        {"30 s after wake", [](auto& s) { s.didWake(t); }, t + 30, daily, true},
        {"wake in the future does not hold back", [](auto& s) { s.didWake(t + 100); }, t, daily, true},
        {"asleep whatever else holds",
         [](auto& s) {
             // The 60 s wait after this failure ended long ago, so only the sleep can hold the
             // update back.
             s.failed(t - 9999);
             s.willSleep();
         },
         t, daily, false},
        {"started alone keeps a fresh schedule due", [](auto& s) { s.started(t); }, t + 1, daily, true},
        {"network back with failures pending is due at once",
         [](auto& s) {
             // Two failures would mean waiting until t + 300; coming back online lifts that wait,
             // so t + 1 is already due.
             s.failed(t);
             s.failed(t);
             s.networkChanged(false);
             s.networkChanged(true);
         },
         t + 1, daily, true},
    };
    for (const auto& c : cases) {
        AutomaticUpdateSchedule schedule;
        c.events(schedule);
        EXPECT_EQ(schedule.isDue(c.now, c.frequency), c.due) << c.name;
    }
}

TEST(AutomaticUpdateSchedule, BackOffGrowsToOneHourAndSuccessClearsIt) {
    AutomaticUpdateSchedule schedule;
    // Each delay is five times the one before, up to one hour: 1500 * 5 = 7500 becomes 3600. The
    // further failures show that the delay stays there while the count goes on rising.
    const double expected[] = {60, 300, 1500, 3600, 3600, 3600, 3600, 3600, 3600, 3600};
    for (double delay : expected) {
        schedule.failed(t);
        EXPECT_EQ(schedule.retryDelay(), delay) << schedule.failures;
    }
    EXPECT_FALSE(schedule.isDue(t + 3599, daily));
    EXPECT_TRUE(schedule.isDue(t + 3600, daily));
    schedule.succeeded(t);
    EXPECT_EQ(schedule.retryDelay(), 0);
    EXPECT_EQ(schedule.failures, 0);
}

TEST(AutomaticUpdateSchedule, EventsChangeOnlyTheirFields) {
    AutomaticUpdateSchedule schedule;
    schedule.succeeded(t);
    // The copy gets by hand just the change an event should make, so the comparison also notices a
    // change to another field.
    AutomaticUpdateSchedule expected = schedule;

    schedule.started(t + 5); // a start counts nothing
    expected.lastAttempt = t + 5;
    EXPECT_EQ(schedule, expected);

    schedule.networkChanged(false); // no failures pending: only the flag moves
    schedule.networkChanged(true);
    EXPECT_EQ(schedule, expected);

    schedule.failed(t + 6);
    schedule.failed(t + 7);
    schedule.networkChanged(true); // already online: nothing changes
    EXPECT_EQ(schedule.lastAttempt, t + 7);
    // Going offline and back with failures pending forgets the last attempt but keeps the count,
    // so another failure continues the back-off instead of starting again at 60 s.
    schedule.networkChanged(false);
    schedule.networkChanged(true);
    EXPECT_FALSE(schedule.lastAttempt);
    EXPECT_EQ(schedule.failures, 2);
    EXPECT_EQ(schedule.lastSuccess, t);

    schedule.willSleep();
    schedule.didWake(t + 8);
    EXPECT_FALSE(schedule.asleep);
    EXPECT_EQ(schedule.wokeAt, t + 8);
}

} // namespace
} // namespace ostrel
