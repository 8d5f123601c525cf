/*
 * Exercises the steps that put cooling under protection for an update, using recorded or simulated
 * callbacks in place of hardware. Starting pauses the daemon and launches the guardian,
 * establishing claims the fans and drives them to maximum, and holding writes the maximums and
 * polls until the fans report them. The expected call lists matter as much as the errors, since
 * they fix the order and show which steps are skipped after a failure. The last test covers a
 * fence that reads the fans again before each write and refuses if their ids or bounds differ from
 * its baseline.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "OstrelUpdateCore/UpdateCoolingInsurance.hpp"
#include "OstrelUpdateCore/UpdateFanWriteFence.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::CallRecorder;
using testing::errorOf;
using testing::failureOf;
using testing::fan;

// Three things must hold: read status 0, mode 1, and a target less than 10 rpm from the maximum on
// either side. For 6000 that means 5991 and 6009 pass while 5990 and 6010 fail. NaN fails because
// no comparison with it is true.
TEST(UpdateMaximumReadback, ConfirmedWithinTenRpmOfTheMaximumWhenForced) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        UpdateMaximumReadback readback;
        bool confirmed;
    };
    for (const auto& c : std::vector<Case>{{{0, 1, 5991}, true},
                                           {{0, 1, 6009}, true},
                                           {{0, 1, 5990}, false},
                                           {{0, 1, 6010}, false},
                                           {{0, 0, 6000}, false},
                                           {{-1, 1, 6000}, false},
                                           {{0, 1, nan}, false}})
        EXPECT_EQ(c.readback.confirmed(6000), c.confirmed) << c.readback.target;
}

// Resuming is the undo step for a pause that succeeded, so it runs only when the guardian fails
// afterwards.
TEST(UpdateCoolingInsurance, StartPausesTheDaemonOnlyWithFansAndResumesItWhenTheGuardianFails) {
    struct Case {
        bool passive;
        std::set<std::string> failing;
        std::vector<std::string> calls;
        std::string error;
    };
    // If the pause itself fails, neither the guardian nor the resume runs. If both guardian and
    // resume fail, the error of the resume is the one reported, as the daemon is then left paused.
    // Passive machines never touch the daemon, even when the guardian fails.
    for (const auto& c : std::vector<Case>{
             {false, {}, {"pause", "guardian"}, ""},
             {false, {"pause"}, {"pause"}, "pause"},
             {false, {"guardian"}, {"pause", "guardian", "resume"}, "guardian"},
             {false, {"guardian", "resume"}, {"pause", "guardian", "resume"}, "resume"},
             {true, {}, {"guardian"}, ""},
             {true, {"guardian"}, {"guardian"}, "guardian"},
         }) {
        // Each step logs its name, and those listed as failing throw an error that carries the
        // name, so the text tells which failure reached the caller.
        CallRecorder counter{{}, c.failing};
        EXPECT_EQ(errorOf([&] {
                      UpdateCoolingInsurance::start(c.passive, counter.step("pause"), counter.step("guardian"),
                                                    counter.step("resume"));
                  }),
                  c.error);
        EXPECT_EQ(counter.calls, c.calls);
    }
}

// The claim has to succeed before any fan is driven to maximum. The passive step replaces both
// when there are no fans or when native cooling is asked for, even if fans exist.
TEST(UpdateCoolingInsurance, EstablishClaimsBeforeMaximumOrLeavesCoolingToMacOS) {
    UpdateCoolingCapability two{std::vector<ControlledFan>{fan(0, 1200, 6000, 0, 0, 0), fan(1, 1300, 6500, 0, 0, 0)}};
    UpdateCoolingCapability passive{std::vector<ControlledFan>{}};
    struct Case {
        // A reference is enough, as both capabilities outlive the table of cases.
        const UpdateCoolingCapability& capability;
        bool nativeOnly;
        std::set<std::string> failing;
        std::vector<std::string> calls;
    };
    for (const auto& c : std::vector<Case>{{two, false, {}, {"claim", "maximum"}},
                                           {two, false, {"claim"}, {"claim"}},
                                           {two, false, {"maximum"}, {"claim", "maximum"}},
                                           {two, true, {}, {"passive"}},
                                           {passive, false, {}, {"passive"}},
                                           {passive, true, {"passive"}, {"passive"}}}) {
        CallRecorder counter{{}, c.failing};
        auto error = errorOf([&] {
            UpdateCoolingInsurance::establish(c.capability, counter.step("claim"), counter.step("maximum"),
                                              counter.step("passive"), c.nativeOnly);
        });
        EXPECT_EQ(counter.calls, c.calls);
        // At most one step fails in each row, so the first name in the set is the expected error.
        EXPECT_EQ(error, c.failing.empty() ? "" : *c.failing.begin());
    }
}

// Fans that obey writes: a read-back shows what was written, after `delay` passes.
struct Fans {
    std::vector<double> maximums;
    // Status returned by the target write, keyed by fan index; an index that is absent reports 0.
    std::map<std::size_t, std::int32_t> targetStatus{};
    int delay = 0;
    bool obey = true;
    // The counters show how often each callback ran, from which the tests work out the number of
    // passes.
    int reads = 0, pauses = 0, modeWrites = 0, targetWrites = 0;

    // Runs the real hold against this simulation and returns its failure sentence, or an empty
    // string on success.
    std::string hold() {
        return failureOf([&] {
            UpdateCoolingInsurance::hold(
                maximums, [&](std::size_t) { return ++modeWrites, 0; },
                [&](std::size_t i) { return ++targetWrites, targetStatus.count(i) ? targetStatus[i] : 0; },
                [&](std::size_t i) {
                    ++reads;
                    // Readiness depends on pauses and not on reads, so all fans of one pass agree.
                    bool ready = obey && pauses >= delay;
                    // Until ready, each fan reads mode 0 and target 6000.0, whatever its own
                    // maximum is. The expected sentences below therefore show 6000.0 even for the
                    // fan with 6500.
                    return UpdateMaximumReadback{0, ready ? 1 : 0, ready ? maximums[i] : 6000.0};
                },
                [&] { ++pauses; });
        });
    }
};

// Writes happen once per fan and only the reading is repeated, so a slow fan is waited for and not
// written again.
TEST(UpdateCoolingInsurance, HoldWritesOnceAndReadsBackUntilConfirmed) {
    Fans fans{{6000, 6500}};
    EXPECT_EQ(fans.hold(), "");
    EXPECT_EQ(fans.modeWrites, 2);
    EXPECT_EQ(fans.reads, 2);
    EXPECT_EQ(fans.pauses, 0);

    // Three pauses are needed, so the fourth pass is the first to succeed: 4 passes over 2 fans
    // make 8 reads.
    Fans slow{{6000, 6500}, {}, 3};
    EXPECT_EQ(slow.hold(), "");
    EXPECT_EQ(slow.targetWrites, 2);
    EXPECT_EQ(slow.reads, 8);
    EXPECT_EQ(slow.pauses, 3);

    // The limit is 30 passes: 30 times 2 fans gives 60 reads, with 29 pauses because none follows
    // the last pass. The sentence then lists the write and read results of each fan.
    Fans never{{6000, 6500}, {}, 0, false};
    EXPECT_EQ(never.hold(), "Could not verify cooling protection. "
                            "fan0: modeWrite=0, targetWrite=0, modeRead=0, mode=0, target=6000.0; "
                            "fan1: modeWrite=0, targetWrite=0, modeRead=0, mode=0, target=6000.0");
    EXPECT_EQ(never.reads, 60);
    EXPECT_EQ(never.pauses, 29);
    EXPECT_EQ(never.modeWrites, 2);

    // A rejected write is final even though both fans read back as forced at maximum. One pass of
    // reads is still made, which supplies the values for the sentence, and there is no pause or
    // retry.
    Fans refused{{6000, 6500}, {{1, -536870212}}};
    EXPECT_EQ(refused.hold(), "Could not verify cooling protection. "
                              "fan0: modeWrite=0, targetWrite=0, modeRead=0, mode=1, target=6000.0; "
                              "fan1: modeWrite=0, targetWrite=-536870212, modeRead=0, mode=1, target=6500.0");
    EXPECT_EQ(refused.reads, 2);
    EXPECT_EQ(refused.pauses, 0);
}

// Maximums are checked as a whole before the first write, so one bad value also keeps the sound
// fan beside it from being touched.
TEST(UpdateCoolingInsurance, HoldRefusesUnsoundMaximumsBeforeAnyCall) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& maximums :
         std::vector<std::vector<double>>{{6000, 0}, {6000, -1}, {16384}, {nan}, std::vector<double>(9, 6000)}) {
        Fans fans{maximums};
        EXPECT_EQ(fans.hold(), "Unverified fan maximums.");
        EXPECT_EQ(fans.modeWrites + fans.reads + fans.pauses, 0);
    }
    // An empty list is sound and succeeds without any call.
    Fans none{{}};
    EXPECT_EQ(none.hold(), "");
    EXPECT_EQ(none.modeWrites + none.reads + none.pauses, 0);
    // Accepted values lie strictly between 0 and 16384, so a fraction such as 0.5 passes as well
    // as 16383.
    Fans edge{{16383, 0.5}};
    EXPECT_EQ(edge.hold(), "");
}

// Whole numbers gain ".0" so that they still read as decimals, while 1e+20 already has an exponent
// and is left alone.
TEST(UpdateCoolingInsurance, HoldShowsTargetsInShortestFormWithAFraction) {
    for (const auto& [target, shown] : std::vector<std::pair<double, std::string>>{{6000, "6000.0"},
                                                                                   {5990.5, "5990.5"},
                                                                                   {0.1, "0.1"},
                                                                                   {-1, "-1.0"},
                                                                                   {1e20, "1e+20"}}) {
        // The init capture makes a copy because C++17 does not let a lambda capture a structured
        // binding.
        auto sentence = failureOf([&, target = target] {
            UpdateCoolingInsurance::hold(
                {6000}, [](std::size_t) { return 0; }, [](std::size_t) { return 0; },
                [&](std::size_t) {
                    // Mode 0 can never be confirmed, so hold always ends in the sentence that
                    // prints the target.
                    return UpdateMaximumReadback{0, 0, target};
                },
                [] {});
        });
        EXPECT_EQ(sentence, "Could not verify cooling protection. fan0: modeWrite=0, targetWrite=0, modeRead=0, "
                            "mode=0, target=" +
                                shown);
    }
}

// The fence reads the fans anew, compares them with its baseline and only then calls the writer.
// Speeds, targets and modes may change freely; ids, limits and the control minimum may not.
TEST(UpdateFanWriteFence, WritesOnlyWhileTheSameFansAndBoundsAreSeen) {
    // Listed as 1, 0 to show that the baseline is sorted by id. Fan 0 is in mode 3, which the
    // fence accepts although a cooling capability would refuse it.
    const std::vector<ControlledFan> baseline{fan(1, 2000, 6500, 2000, 2000, 0, 1700), fan(0, 1600, 6000, 0, 0, 3)};
    UpdateFanWriteFence fence(baseline);
    EXPECT_EQ(fence.baseline().front().id, 0);

    struct Case {
        const char* name;
        std::vector<ControlledFan> fresh;
        bool writes;
    };
    // The control minimum is optional, so gaining one or losing one counts as a change, just like
    // a different limit. A fresh list that is no longer valid, here with speed -5, gets the same
    // refusal.
    const std::vector<Case> cases{
        {"same fans, other order, speeds, targets and modes",
         {fan(0, 1600, 6000, 3000, 3100, 1), fan(1, 2000, 6500, 4000, 4100, 1, 1700)},
         true},
        {"control minimum appeared", {fan(0, 1600, 6000, 0, 0, 0, 1500), fan(1, 2000, 6500, 0, 0, 0, 1700)}, false},
        {"control minimum gone", {fan(0, 1600, 6000, 0, 0, 0), fan(1, 2000, 6500, 0, 0, 0)}, false},
        {"maximum changed", {fan(0, 1600, 6100, 0, 0, 0), fan(1, 2000, 6500, 0, 0, 0, 1700)}, false},
        {"minimum changed", {fan(0, 1700, 6000, 0, 0, 0), fan(1, 2000, 6500, 0, 0, 0, 1700)}, false},
        {"a fan gone", {fan(0, 1600, 6000, 0, 0, 0)}, false},
        {"ids shifted", {fan(1, 1600, 6000, 0, 0, 0), fan(2, 2000, 6500, 0, 0, 0, 1700)}, false},
        {"no longer valid", {fan(0, 1600, 6000, -5, 0, 0), fan(1, 2000, 6500, 0, 0, 0, 1700)}, false},
    };
    for (const auto& c : cases) {
        int writes = 0;
        auto failure = failureOf([&] { fence.perform([&] { return c.fresh; }, [&] { return ++writes; }); });
        EXPECT_EQ(failure, c.writes ? "" : UpdateFanWriteFence::boundsChanged) << c.name;
        // The count proves that a refusal happens before the write and that an accepted write runs
        // once.
        EXPECT_EQ(writes, c.writes ? 1 : 0) << c.name;
    }
    // The result of the writer is handed back to the caller.
    EXPECT_EQ(fence.perform([&] { return baseline; }, [] { return 42; }), 42);
    // An error while reading passes through unchanged and the writer must not run, since nothing
    // is known about the fans at that point.
    EXPECT_EQ(errorOf([&] {
                  fence.perform([]() -> std::vector<ControlledFan> { throw std::runtime_error("read"); },
                                [] { ADD_FAILURE() << "wrote"; });
              }),
              "read");
    EXPECT_EQ(errorOf([&] { fence.perform([&] { return baseline; }, [] { throw std::runtime_error("write"); }); }),
              "write");

    // An empty list is refused here, unlike in a cooling capability, because without fans there is
    // nothing to compare a later reading with.
    std::vector<ControlledFan> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(fan(i, 1000, 5000, 0, 0, 0));
    for (const auto& fans :
         std::vector<std::vector<ControlledFan>>{{}, nine, {fan(1, 1000, 5000, 0, 0, 0)}, {fan(0, 5000, 5000, 0, 0, 0)}})
        EXPECT_EQ(failureOf([&] { UpdateFanWriteFence{fans}; }), UpdateFanWriteFence::unavailable);
}

} // namespace
} // namespace ostrel
