/*
 * Drives the fan engine through sequences of decisions on a hand-moved clock and checks the
 * command, the reason and the protection state that result. The fixture keeps one engine, a fan
 * list and a time, and after() moves the time on before it calls decide, so a step depends on the
 * steps before it. Most expected speeds come from the ramp: a sweep over the fan's whole range
 * takes the policy's ramp time. For a range of 1200 to 6000 rpm and a ramp of 5 seconds that is
 * 4800 / 5 = 960 rpm per second.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "FanControlCore/FanEngine.hpp"
#include "Tests/FanControlCore/FanControlTestValues.hpp"

using namespace ostrel;
using namespace ostrel::test;

namespace {

using Targets = std::map<std::int64_t, double>;

// The target starts equal to the actual speed and there is no control minimum, so the allowed
// range is 1200 to 6000 rpm. The engine does not write back to this value: the reported speed
// stays where the test put it.
ControlledFan fan(std::int64_t id, double actual = 1500) { return {id, 1200, 6000, actual, actual, 0, std::nullopt}; }

// The number goes into the first byte of an otherwise zero UUID, which is enough to keep rules
// with different numbers apart.
FanCurveRule rule(std::uint8_t id, std::string fan, std::int64_t percentage, double above) {
    Uuid::Bytes bytes{};
    bytes[0] = id;
    return {Uuid(bytes), std::move(fan), percentage, "highestCPU", above, false};
}

class FanEngineTest : public ::testing::Test {
protected:
    // Protection starts at 95 degrees and ends below 85, and missing readings are bridged for 5
    // seconds.
    FanEngine engine{FanEngine::Limits{95, 85, 5}};
    // Tests that follow a single ramp replace this list; the others expect a target for both fans.
    std::vector<ControlledFan> fans{fan(0), fan(1)};
    double now = 1000;

    // One decision `seconds` after the previous one.
    FanCommand after(double seconds, const FanPolicy& policy, const ThermalSnapshot& thermal) {
        // A negative value moves the clock back, which TimeStepIsBounded makes use of.
        now += seconds;
        return engine.decide(policy, thermal, fans, now);
    }
};

} // namespace

TEST(FanEngineReason, RawValuesRoundTrip) {
    for (auto reason :
         {FanEngine::Reason::system, FanEngine::Reason::fixed, FanEngine::Reason::rules, FanEngine::Reason::rulesIdle,
          FanEngine::Reason::protection, FanEngine::Reason::temperatureUnknown, FanEngine::Reason::noFans})
        EXPECT_EQ(fanEngineReasonFromRawValue(rawValue(reason)), reason);
    EXPECT_EQ(rawValue(FanEngine::Reason::rulesIdle), "rulesIdle");
    // Names are matched with their case, and an unknown one gives an empty result.
    EXPECT_FALSE(fanEngineReasonFromRawValue("RulesIdle"));
}

TEST(FanEngine, RpmStaysWithinTheAllowedRange) {
    auto floored = fan(0);
    floored.controlMinimum = 1500;
    struct Case {
        std::int64_t percent;
        double rpm;
    };
    // The percentage is taken of the maximum, not of the range: 50 percent of 6000 is 3000. The
    // result is then held between the control minimum and the maximum, so 10 percent (600) becomes
    // 1500 and 250 percent (15000) becomes 6000. The control minimum differs from the reported
    // 1200 here, which shows that it is the one used as the floor.
    const Case cases[] = {{50, 3000}, {10, 1500}, {0, 1500}, {-20, 1500}, {100, 6000}, {250, 6000}};
    for (const auto& c : cases) EXPECT_EQ(FanEngine::rpm(c.percent, floored), c.rpm) << c.percent;
}

TEST_F(FanEngineTest, RampsUpByOneSweepPerRampTime) {
    fans = {fan(0)};
    const auto policy = FanPolicy::fixed(50, 5);
    EXPECT_EQ(after(0, policy, cpuAt(50)), FanCommand::manual({{0, 2460}})); // first step is one second
    EXPECT_EQ(engine.reason(), FanEngine::Reason::fixed);
    // Another 960 rpm would give 3420, so the step is cut at the goal of 3000, and the next
    // decision stays there.
    EXPECT_EQ(after(1, policy, cpuAt(50)), FanCommand::manual({{0, 3000}}));
    EXPECT_EQ(after(1, policy, cpuAt(50)), FanCommand::manual({{0, 3000}}));
}

TEST_F(FanEngineTest, RampsDownToTheGoalExactly) {
    fans = {fan(0, 6000)};
    const auto policy = FanPolicy::fixed(50, 10);
    std::vector<double> seen;
    for (int i = 0; i < 8; ++i) seen.push_back(after(1, policy, cpuAt(50)).targets.at(0));
    // The rate is 4800 / 10 = 480 rpm per second. From 3120 a full step would land on 2640, so it
    // stops at the goal of 3000 instead of passing it.
    EXPECT_EQ(seen, (std::vector<double>{5520, 5040, 4560, 4080, 3600, 3120, 3000, 3000}));
}

TEST_F(FanEngineTest, TimeStepIsBounded) {
    fans = {fan(0)};
    const auto full = FanPolicy::fixed(100, 120); // 40 rpm per second
    EXPECT_EQ(after(0, full, cpuAt(50)).targets.at(0), 1540);
    // Twenty seconds count as five: 1540 + 5 * 40 = 1740.
    EXPECT_EQ(after(20, full, cpuAt(50)).targets.at(0), 1740) << "a long gap is a five-second step";
    EXPECT_EQ(after(-3, full, cpuAt(50)).targets.at(0), 1740) << "a clock going backwards holds";
    // The engine took over the earlier time in the step before. Had it kept the later one, the
    // clock would still be 2.5 seconds behind and the speed would hold; instead half a second adds
    // 20 rpm.
    EXPECT_EQ(after(0.5, full, cpuAt(50)).targets.at(0), 1760);
    engine.resetRamp();
    EXPECT_EQ(after(30, full, cpuAt(50)).targets.at(0), 1540) << "after a reset: one second from the actual speed";
}

TEST_F(FanEngineTest, ThermalProtectionOnHoldOff) {
    const auto policy = FanPolicy::fixed(30, 5);
    struct Step {
        double celsius;
        FanEngine::Reason reason;
        bool protecting;
    };
    // The upper edge is inclusive and the lower one strict: 95.0 starts the protection, 85.0 still
    // holds it and 84.9 ends it. The last step shows that 94.0 cannot start it again, although the
    // same reading would have held it while it was on.
    const Step steps[] = {{94.9, FanEngine::Reason::fixed, false},
                          {95.0, FanEngine::Reason::protection, true},
                          {85.0, FanEngine::Reason::protection, true},
                          {84.9, FanEngine::Reason::fixed, false},
                          {94.0, FanEngine::Reason::fixed, false}};
    for (const auto& step : steps) {
        auto command = after(1, policy, cpuAt(step.celsius));
        EXPECT_EQ(engine.reason(), step.reason) << step.celsius;
        EXPECT_EQ(engine.protecting(), step.protecting) << step.celsius;
        if (step.protecting) {
            // Protection does not ramp: both fans are sent to 6000 rpm in the first protecting
            // decision, although they report 1500.
            EXPECT_EQ(command, FanCommand::manual({{0, 6000}, {1, 6000}})) << step.celsius;
        }
    }
}

TEST_F(FanEngineTest, LeavingProtectionRampsDownFromMaximum) {
    const auto policy = FanPolicy::fixed(30, 10); // goal 1800, 480 rpm per second
    after(1, policy, cpuAt(96));
    // The ramp goes on from the 6000 rpm last commanded, not from the 1500 the fans still report:
    // 6000 - 480 = 5520.
    EXPECT_EQ(after(1, policy, cpuAt(80)), FanCommand::manual({{0, 5520}, {1, 5520}}));
}

TEST_F(FanEngineTest, ProtectionRunsUnderASystemPolicyAndIgnoresOtherSensors) {
    // The 120 degrees stand in the third group of the snapshot, which protection does not look at.
    // The same policy gives way below, where 95 degrees stand in the second group.
    EXPECT_EQ(after(1, FanPolicy::system, ThermalSnapshot{{{"TC0P", 50}}, {}, {{"TB0T", 120}}}), FanCommand::system());
    EXPECT_EQ(engine.reason(), FanEngine::Reason::system);
    EXPECT_EQ(after(1, FanPolicy::system, ThermalSnapshot{{}, {{"TG0P", 95}}, {}}),
              FanCommand::manual({{0, 6000}, {1, 6000}}));
    EXPECT_EQ(engine.reason(), FanEngine::Reason::protection);
}

TEST_F(FanEngineTest, GraceTimeWithoutReadings) {
    const auto policy = FanPolicy::fixed(30, 5);
    // The grace time runs from the last usable reading. With none so far there is nothing to
    // bridge, so even a gap of zero seconds hands over.
    EXPECT_EQ(after(0, policy, ThermalSnapshot{}), FanCommand::system()) << "never had a reading";
    EXPECT_TRUE(engine.temperatureUnknown());

    after(1, policy, cpuAt(96));
    ASSERT_TRUE(engine.protecting());
    const ThermalSnapshot otherOnly{{}, {}, {{"TB0T", 40}}};
    EXPECT_TRUE(after(5, policy, otherOnly).isManual()) << "five seconds on: protection holds";
    EXPECT_EQ(engine.reason(), FanEngine::Reason::protection);
    // Now 5.5 seconds have passed since the last usable reading. The handover also ends the
    // protection, so it is not still marked as active when readings return.
    EXPECT_EQ(after(0.5, policy, otherOnly), FanCommand::system());
    EXPECT_EQ(engine.reason(), FanEngine::Reason::temperatureUnknown);
    EXPECT_FALSE(engine.protecting());

    EXPECT_TRUE(after(1, policy, cpuAt(50)).isManual());
    EXPECT_EQ(engine.reason(), FanEngine::Reason::fixed);
}

TEST_F(FanEngineTest, ReadingsThatAreNotFiniteNeverEndProtectionNorHideAHotSensor) {
    const auto policy = FanPolicy::fixed(30, 5);
    // A NaN ahead of a hot reading still turns the protection on, and then holds it.
    after(1, policy, ThermalSnapshot{{{"A", kNaN}, {"B", 96}}, {}, {}});
    EXPECT_TRUE(engine.protecting());
    // 90 degrees lie between the two limits, so they can hold a running protection but could not
    // have started one.
    after(1, policy, ThermalSnapshot{{{"A", kNaN}, {"B", 90}}, {}, {}});
    EXPECT_TRUE(engine.protecting());
    // Only broken readings count as none: the protection holds through the grace time, then macOS takes over.
    const ThermalSnapshot broken{{{"A", kNaN}}, {{"G", std::numeric_limits<double>::infinity()}}, {}};
    EXPECT_EQ(after(5, policy, broken), FanCommand::manual({{0, 6000}, {1, 6000}}));
    EXPECT_EQ(after(1, policy, broken), FanCommand::system());
    EXPECT_EQ(engine.reason(), FanEngine::Reason::temperatureUnknown);
}

TEST_F(FanEngineTest, OnlyInvalidFansHandOverBeforeTemperaturesAreRead) {
    auto broken = fan(0);
    // A maximum below the minimum makes the fan invalid, which leaves the engine with no fan to
    // drive.
    broken.maximum = 0;
    fans = {broken};
    // 99 degrees would start the protection if temperatures were looked at first, so the reason
    // noFans proves the order of the checks.
    EXPECT_EQ(after(0, FanPolicy::fixed(100, 5), cpuAt(99)), FanCommand::system());
    EXPECT_EQ(engine.reason(), FanEngine::Reason::noFans);
    EXPECT_FALSE(engine.protecting());
    // The decision still moved the clock on: three seconds later the step is three seconds.
    fans = {fan(0)};
    // 1500 + 3 * 960 = 4380, still short of the goal of 6000.
    EXPECT_EQ(after(3, FanPolicy::fixed(100, 5), cpuAt(50)).targets.at(0), 4380);
}

TEST_F(FanEngineTest, InvalidFansGetNoTarget) {
    auto broken = fan(1);
    // Mode 2 is not an accepted mode. The fan is left out of the targets while the valid one ramps
    // as usual.
    broken.mode = 2;
    fans = {fan(0), broken};
    EXPECT_EQ(after(1, FanPolicy::fixed(50, 5), cpuAt(50)), FanCommand::manual({{0, 2460}}));
}

TEST_F(FanEngineTest, RulesDriveOnlyTheFansTheyName) {
    const auto policy = rulesPolicy({rule(1, "fan:1", 50, 70)});
    EXPECT_EQ(after(1, policy, cpuAt(60)), FanCommand::system());
    EXPECT_EQ(engine.reason(), FanEngine::Reason::rulesIdle);
    // Fan 0 has no rule and so gets no entry at all. Fan 1 starts its ramp here from the actual
    // speed, 1500 + 960 = 2460.
    EXPECT_EQ(after(1, policy, cpuAt(75)), FanCommand::manual({{1, 2460}}));
    EXPECT_EQ(engine.reason(), FanEngine::Reason::rules);
}

TEST_F(FanEngineTest, HysteresisSurvivesAFixedPolicyButNotSystem) {
    // With a threshold of 70 and a hysteresis of 5, a rule that was on at 72 stays on at 67, while
    // one that was off does not start there. A reading of 67 therefore tells whether the mark is
    // still set.
    const auto rules = rulesPolicy({rule(1, "all", 50, 70)});
    const auto fixed = FanPolicy::fixed(30, 5);
    after(1, rules, cpuAt(72));
    after(1, fixed, cpuAt(67));
    EXPECT_TRUE(after(1, rules, cpuAt(67)).isManual()) << "mark kept across a fixed policy";
    after(1, rules, cpuAt(96));
    EXPECT_EQ(engine.reason(), FanEngine::Reason::protection);
    after(1, rules, cpuAt(67));
    EXPECT_EQ(engine.reason(), FanEngine::Reason::rules) << "mark kept across the protection";

    // Sets the mark again at 72, so that the idle result at the end can be put down to the system
    // policy in between.
    after(1, rules, cpuAt(72));
    after(1, FanPolicy::system, cpuAt(67));
    EXPECT_EQ(after(1, rules, cpuAt(67)), FanCommand::system()) << "marks cleared through system";
    EXPECT_EQ(engine.reason(), FanEngine::Reason::rulesIdle);
}

TEST_F(FanEngineTest, HandOverRestartsTheRampFromTheActualSpeed) {
    const auto policy = FanPolicy::fixed(100, 5);
    after(1, policy, cpuAt(50));
    after(1, FanPolicy::system, cpuAt(50));
    // The fans still report 1500 rpm, so the first step is repeated. Without the restart the ramp
    // would go on from 2460 to 3420.
    EXPECT_EQ(after(1, policy, cpuAt(50)), FanCommand::manual({{0, 2460}, {1, 2460}}));
}

TEST(FanLeaseClock, IsMonotonic) {
    double first = FanLeaseClock::now();
    double second = FanLeaseClock::now();
    EXPECT_GT(first, 0);
    // Two quick readings may be equal, so the second is not required to be greater.
    EXPECT_GE(second, first);
}
