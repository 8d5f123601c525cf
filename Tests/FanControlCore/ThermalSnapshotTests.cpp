/*
 * Checks how temperature readings become fan percentages. A ThermalSnapshot holds CPU, GPU and
 * other readings and turns a source text such as highestCPU or sensor:TB0T into one value or none.
 * FanRuleEvaluator compares that value with each rule's threshold and returns, for each fan asked
 * about, the highest percentage among its firing rules, or 0. Between calls it keeps a mark for a
 * firing rule's id, which lets the rule hold on below its threshold, so the order of evaluate
 * calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "FanControlCore/ThermalSnapshot.hpp"
#include "Tests/FanControlCore/FanControlTestValues.hpp"

using namespace ostrel;
using namespace ostrel::test;

namespace {

Uuid idNumber(std::uint8_t n) {
    Uuid::Bytes bytes{};
    bytes[15] = n;
    return Uuid(bytes);
}

FanCurveRule sourcedRule(std::uint8_t id, std::string fan, std::int64_t percentage, std::string source, double above,
                         bool inclusive = false) {
    return {idNumber(id), std::move(fan), percentage, std::move(source), above, inclusive};
}

} // namespace

TEST(ThermalSnapshot, SourceValues) {
    const ThermalSnapshot snapshot{{{"TC0P", 40}, {"TC1C", 60}, {"TC2C", 50}, {"Tshared", 41}},
                                   {{"TG0P", 55}, {"TG1P", 65}},
                                   {{"TB0T", 90}, {"Tshared", 99}}};
    struct Case {
        const char* source;
        std::optional<double> value;
    };
    // averageCPU is (40 + 60 + 50 + 41) / 4 = 47.75. highest covers the third group too and finds
    // 99, while highestCPUGPU stops at 65. Tshared appears twice, and the CPU reading wins with
    // 41. Sources are case-sensitive, and a bare key without the sensor: prefix yields nothing.
    const Case cases[] = {
        {"highest", 99},           {"highestCPUGPU", 65},     {"highestCPU", 60},
        {"averageCPU", 47.75},     {"highestGPU", 65},        {"averageGPU", 60},
        {"sensor:TB0T", 90},       {"sensor:Tshared", 41},    {"sensor:tb0t", std::nullopt},
        {"sensor:", std::nullopt}, {"Highest", std::nullopt}, {"TC0P", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshot.value(c.source), c.value) << c.source;

    const ThermalSnapshot otherOnly{{}, {}, {{"TB0T", 30}}};
    for (const char* source : {"highestCPUGPU", "highestCPU", "averageCPU", "highestGPU", "averageGPU"})
        EXPECT_FALSE(otherOnly.value(source)) << source;
    EXPECT_EQ(otherOnly.value("highest"), 30);
    EXPECT_FALSE(otherOnly.hottest());
}

TEST(ThermalSnapshot, HottestPrefersTheFirstOfEqualReadings) {
    // TC1C and TG0P tie at 90 and the CPU reading is kept; TB0T at 100 is ignored because hottest
    // looks at CPU and GPU only.
    const ThermalSnapshot snapshot{{{"TC0P", 80}, {"TC1C", 90}}, {{"TG0P", 90}}, {{"TB0T", 100}}};
    EXPECT_EQ(snapshot.hottest(), (ThermalSnapshot::Reading{"TC1C", 90}));
    const ThermalSnapshot gpuHotter{{{"TC0P", 80}}, {{"TG0P", 90.5}}, {}};
    EXPECT_EQ(gpuHotter.hottest(), (ThermalSnapshot::Reading{"TG0P", 90.5}));
}

TEST(ThermalSnapshot, HighestSkipsReadingsThatAreNotFinite) {
    // "A" sorts first: a NaN there must not hide the hot reading after it.
    const ThermalSnapshot snapshot{{{"A", kNaN}, {"B", 97}, {"C", kInfinity}}, {{"G", -kInfinity}}, {}};
    EXPECT_EQ(snapshot.highestCPU(), 97);
    EXPECT_EQ(snapshot.highestCPUGPU(), 97);
    EXPECT_EQ(snapshot.value("highest"), 97);
    EXPECT_EQ(snapshot.hottest(), (ThermalSnapshot::Reading{"B", 97}));
    // The group has a reading but no finite one, so the result is empty and not minus infinity.
    EXPECT_FALSE(snapshot.highestGPU());

    const ThermalSnapshot onlyBroken{{{"A", kNaN}}, {{"G", kInfinity}}, {}};
    EXPECT_FALSE(onlyBroken.highestCPUGPU());
    EXPECT_FALSE(onlyBroken.hottest());
    // A mean counts every reading; one that is not a number fires no rule.
    EXPECT_TRUE(std::isnan(*onlyBroken.value("averageCPU")));
}

TEST(FanRuleEvaluator, ThresholdAndHysteresis) {
    struct Step {
        double celsius;
        bool fires;
    };
    struct Case {
        const char* name;
        bool inclusive;
        std::vector<Step> steps;
    };
    // With a threshold of 70 a firing rule holds while the value stays above 65: 71 sets the mark,
    // 66 and 65.1 keep it, 65.0 ends it, and 68 then fails because an unmarked rule needs more
    // than 70 again.
    const Case cases[] = {
        {"exclusive threshold", false, {{70.0, false}, {70.1, true}}},
        {"inclusive threshold", true, {{70.0, true}}},
        {"held above threshold minus 5, then needs the threshold again",
         false,
         {{71, true}, {66, true}, {65.1, true}, {65.0, false}, {68, false}, {70.5, true}}},
        {"NaN turns a firing rule off", true, {{75, true}, {kNaN, false}, {67, false}}},
    };
    for (const auto& c : cases) {
        FanRuleEvaluator evaluator;
        // Built once per case: a changed list would clear the marks between steps.
        std::vector<FanCurveRule> rules{sourcedRule(1, "all", 60, "sensor:TC0P", 70, c.inclusive)};
        for (const auto& step : c.steps) {
            auto result = evaluator.evaluate(rules, cpuAt(step.celsius), {0});
            EXPECT_EQ(result.at(0), step.fires ? 60 : 0) << c.name << " at " << step.celsius;
        }
    }
}

TEST(FanRuleEvaluator, MissingSourceEndsTheMark) {
    FanRuleEvaluator evaluator;
    std::vector<FanCurveRule> rules{sourcedRule(1, "all", 60, "sensor:TC0P", 70)};
    EXPECT_EQ(evaluator.evaluate(rules, cpuAt(75), {0}).at(0), 60);
    // A source without a reading ends the mark at once, so 67 on the next call is not held
    // although it is above 65.
    EXPECT_EQ(evaluator.evaluate(rules, ThermalSnapshot{}, {0}).at(0), 0);
    EXPECT_TRUE(evaluator.active().empty());
    EXPECT_EQ(evaluator.evaluate(rules, cpuAt(67), {0}).at(0), 0);
}

TEST(FanRuleEvaluator, ChangedListClearsMarksAndTheSameListKeepsThem) {
    const std::vector<FanCurveRule> rules{sourcedRule(1, "all", 60, "highestCPU", 70),
                                          sourcedRule(2, "fan:1", 80, "highestCPU", 90)};
    auto edited = [&](auto change) {
        auto copy = rules;
        change(copy);
        return copy;
    };
    const std::vector<std::vector<FanCurveRule>> changes = {
        edited([](auto& r) { r[0].percentage = 61; }),
        edited([](auto& r) { r[1].inclusive = true; }),
        edited([](auto& r) { std::swap(r[0], r[1]); }),
        edited([](auto& r) { r.pop_back(); }),
        edited([](auto& r) { r.push_back(sourcedRule(3, "all", 10, "highest", 100)); }),
    };
    // 72 fires only rule 1, and 67 lies between 65 and 70, so 60 means its mark survived and 0
    // means it was lost. Changing only rule 2, the order or the length clears it too.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        FanRuleEvaluator evaluator;
        evaluator.evaluate(rules, cpuAt(72), {0});
        EXPECT_EQ(evaluator.evaluate(rules, cpuAt(67), {0}).at(0), 60) << "same list keeps its mark";
        EXPECT_EQ(evaluator.evaluate(changes[i], cpuAt(67), {0}).at(0), 0) << "change " << i;
    }
    FanRuleEvaluator evaluator;
    evaluator.evaluate(rules, cpuAt(72), {0});
    evaluator.reset();
    EXPECT_EQ(evaluator.evaluate(rules, cpuAt(67), {0}).at(0), 0);
}

TEST(FanRuleEvaluator, HighestPercentagePerFan) {
    FanRuleEvaluator evaluator;
    const std::vector<FanCurveRule> rules{sourcedRule(1, "all", 40, "highestCPU", 50),
                                          sourcedRule(2, "fan:1", 70, "highestGPU", 50),
                                          sourcedRule(3, "fan:5", 90, "highestCPU", 50)};
    const ThermalSnapshot both{{{"TC0P", 60}}, {{"TG0P", 60}}, {}};
    // Fan 1 matches both "all" at 40 and its own rule at 70 and gets the larger. The rule for fan
    // 5 fires too, but that fan was not asked for and gets no entry.
    EXPECT_EQ(evaluator.evaluate(rules, both, {0, 1}), (std::map<std::int64_t, std::int64_t>{{0, 40}, {1, 70}}));

    const ThermalSnapshot gpuOnly{{{"TC0P", 30}}, {{"TG0P", 60}}, {}};
    // At 30 the CPU rules are below even their holding limit of 45, so fan 0 falls to 0 but keeps
    // its entry.
    EXPECT_EQ(evaluator.evaluate(rules, gpuOnly, {0, 1}), (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 70}}));

    // No fans: nothing to drive, but the marks still follow the temperatures.
    EXPECT_TRUE(evaluator.evaluate(rules, both, {}).empty());
    EXPECT_EQ(evaluator.active(), (std::set<Uuid>{idNumber(1), idNumber(2), idNumber(3)}));
}

TEST(FanRuleEvaluator, RulesSharingAnIdShareOneMark) {
    FanRuleEvaluator evaluator;
    // The second rule does not fire and removes the mark the first one set.
    const std::vector<FanCurveRule> rules{sourcedRule(1, "fan:0", 40, "highestCPU", 50),
                                          sourcedRule(1, "fan:1", 70, "highestCPU", 80)};
    // 60 is above 50 but below 80 and also below the second rule's holding limit of 75, so that
    // rule ends the mark in the same pass.
    evaluator.evaluate(rules, cpuAt(60), {0, 1});
    EXPECT_TRUE(evaluator.active().empty());
}
