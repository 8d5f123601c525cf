/*
 * Checks three decisions around startup: how long to wait while an update is busy, how the process
 * is replaced by a program at a given path, and whether macOS alone has the fans. The wait gets
 * its busy test, clock and sleep as callbacks, so FakeWait can run 300 seconds without real time
 * passing. The exec that succeeds runs in a child, because it would otherwise replace the test
 * program itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ChildProcess.hpp"
#include "OstrelUpdateCore/UpdateServiceAdmission.hpp"
#include "OstrelUpdateCore/UpdateStartupBarrier.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::failureOf;
using testing::fan;

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
const std::string unfinished = "The update has not finished. Contact support before trying again.";

// A clock that advances only when the barrier sleeps, and counts the sleeps and busy tests.
struct FakeWait {
    double now = 1000;
    int sleeps = 0;
    int tests = 0;
    int busyTests = 1'000'000; // busy answers true this many times
    // Takes the time before a sleep and returns the time after it, so a test can make the clock
    // run backwards or stop being a number.
    std::function<double(double)> afterSleep = [](double t) { return t + 0.2; };

    bool run(double timeout) {
        // The count goes up before it is compared, so busyTests 0 is never busy and 1 is busy
        // exactly once.
        return UpdateStartupBarrier::wait([&] { return ++tests <= busyTests; }, [&] { return now; },
                                          [&](double seconds) {
                                              // The barrier polls every 0.2 s. Another interval
                                              // fails here and would also change the number of
                                              // sleeps expected below.
                                              EXPECT_EQ(seconds, 0.2);
                                              ++sleeps;
                                              now = afterSleep(now);
                                          },
                                          timeout);
    }
};

TEST(UpdateStartupBarrier, WaitReturnsWhetherItWaited) {
    FakeWait idle;
    idle.busyTests = 0;
    // False means that no waiting was needed; true means that the barrier slept before it found
    // the update no longer busy.
    EXPECT_FALSE(idle.run(300));
    EXPECT_EQ(idle.sleeps, 0);

    FakeWait once;
    once.busyTests = 1;
    EXPECT_TRUE(once.run(300));
    EXPECT_EQ(once.sleeps, 1);
}

TEST(UpdateStartupBarrier, WaitRefusesBadLimitsAndGivesUpAtTheLimitOrWhenTheClockMisbehaves) {
    // The limit must be finite and above zero. NaN needs its own care, because it compares false
    // with everything and would slip past a plain "timeout <= 0".
    for (double timeout : {0.0, -1.0, infinity, notANumber}) {
        FakeWait wait;
        EXPECT_EQ(failureOf([&] { wait.run(timeout); }), "Invalid update wait.") << timeout;
        // The refusal comes before busy is asked for the first time.
        EXPECT_EQ(wait.tests, 0);
    }
    FakeWait noClock;
    // The first clock reading is checked too: with NaN as the start, every later comparison with
    // the deadline would be false.
    noClock.now = notANumber;
    EXPECT_EQ(failureOf([&] { noClock.run(300); }), "Invalid update wait.");
    EXPECT_EQ(noClock.tests, 0);

    FakeWait busy;
    EXPECT_EQ(failureOf([&] { busy.run(300); }), unfinished);
    // 300 s in steps of 0.2 s makes 1500 sleeps. One more or less is allowed because 0.2 is not
    // exact in binary and the error adds up over the additions.
    EXPECT_NEAR(busy.sleeps, 1500, 1);
    EXPECT_EQ(busy.tests, busy.sleeps + 1); // busy is not tested again once the limit has passed

    // After one sleep the clock has gone back, is NaN or is infinite. Each of these ends the wait
    // at once, since such a clock could keep the loop from ever meeting its limit properly.
    for (auto step :
         std::vector<std::function<double(double)>>{[](double t) { return t - 0.2; }, [](double) { return notANumber; },
                                                    [](double) { return infinity; }}) {
        FakeWait wait;
        wait.afterSleep = step;
        EXPECT_EQ(failureOf([&] { wait.run(300); }), unfinished);
        EXPECT_EQ(wait.sleeps, 1);
    }
}

TEST(UpdateStartupBarrier, ReexecuteRefusesBadInputAndReportsAFailedExec) {
    // A bare program name is refused as a path. An empty argument list is refused even with a good
    // path, as it has no first element for the path to replace.
    EXPECT_EQ(failureOf([] { UpdateStartupBarrier::reexecute("OstrelUpdater", {"OstrelUpdater"}); }),
              "Invalid Ostrel relaunch path.");
    EXPECT_EQ(failureOf([] { UpdateStartupBarrier::reexecute(PRINT_ARGUMENTS, {}); }), "Invalid Ostrel relaunch path.");
    testing::TempFolder folder;
    // The path is well formed but nothing is there, so the exec fails and returns, and the failure
    // is reported by throwing.
    EXPECT_EQ(failureOf([&] { UpdateStartupBarrier::reexecute(folder / "missing", {"old"}); }),
              "Could not reopen the completed update. Open Ostrel from Applications.");
}

TEST(UpdateStartupBarrier, ReexecuteRunsTheProgramWithItsPathInPlaceOfTheOldName) {
    // A successful exec does not return, so 99 is reached only if reexecute threw or came back.
    // The catch keeps an exception from unwinding into the child's copy of the test program. Exit
    // status 0 is therefore that of the program that was started.
    auto child = testing::runInChild([] {
        try {
            UpdateStartupBarrier::reexecute(PRINT_ARGUMENTS, {"old-name", "--install", "third element"});
        } catch (...) {
        }
        return 99;
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    // The path stands where "old-name" was, and "third element" stays one argument, so no shell
    // has split it.
    EXPECT_EQ(child.output, std::string(PRINT_ARGUMENTS) + "\n--install\nthird element\n");
}

TEST(UpdateServiceAdmission, DecisionTable) {
    using Presence = UpdateServiceAdmission::Presence;
    const std::vector<ControlledFan> automatic{fan(0, 1200, 6000, 2000, 2000, 0), fan(1, 1300, 6500, 2000, 2000, 0)};
    const std::vector<ControlledFan> oneManual{fan(0, 1200, 6000, 2000, 2000, 0), fan(1, 1300, 6500, 4000, 4000, 1)};
    // Only fan 0's maximum differs, 6100 for 6000, and that is enough to count as changed.
    const std::vector<ControlledFan> fasterNow{fan(0, 1200, 6100, 2000, 2000, 0), fan(1, 1300, 6500, 2000, 2000, 0)};
    const UpdateCoolingCapability recorded{automatic};
    const UpdateCoolingCapability fanless{std::vector<ControlledFan>{}};
    const std::string incomplete = "Legacy helper registration is incomplete or unknown.";
    const std::string changed = "Fan identities or limits changed during the update.";
    const std::string unregistered = "An unregistered controller may own cooling. Quit it before updating Ostrel.";

    struct Case {
        Presence pair;
        std::vector<ControlledFan> fans;
        // Held by reference, so the capability must outlive the table; both that are used are
        // locals of this test.
        const UpdateCoolingCapability& capability;
        bool modern, legacy;
        std::string expected; // "true", "false" or the sentence
    };
    // The checks have an order. A partial or unknown pair is refused first, then fans that differ
    // from the capability. After that a fanless Mac gives true whatever the flags say. With fans
    // and one flag set the answer is false, even with both fans in mode 0. With no flag set,
    // automatic fans give true, but a fan in mode 1 is refused, as its controller is not
    // registered.
    const std::vector<Case> cases{
        {Presence::partial, automatic, recorded, false, false, incomplete},
        {Presence::unknown, {}, fanless, true, true, incomplete},
        {Presence::absent, fasterNow, recorded, false, false, changed},
        {Presence::complete, fasterNow, recorded, true, true, changed},
        {Presence::absent, automatic, fanless, false, false, changed},
        {Presence::absent, {}, fanless, true, false, "true"},
        {Presence::complete, {}, fanless, false, true, "true"},
        {Presence::absent, {}, fanless, false, false, "true"},
        {Presence::absent, automatic, recorded, false, false, "true"},
        {Presence::complete, automatic, recorded, false, true, "false"},
        {Presence::absent, oneManual, recorded, true, false, "false"},
        {Presence::absent, oneManual, recorded, false, false, unregistered},
    };
    for (const auto& c : cases) {
        std::string result;
        try {
            result = UpdateServiceAdmission::nativeSystemOnly(c.fans, c.capability, c.modern, c.legacy, c.pair) ? "true"
                                                                                                                : "false";
        } catch (const UpdateFailure& failure) {
            result = failure.reason();
        }
        EXPECT_EQ(result, c.expected) << static_cast<int>(c.pair) << " fans " << c.fans.size() << " modern " << c.modern
                                      << " legacy " << c.legacy;
    }
}

} // namespace
} // namespace ostrel
