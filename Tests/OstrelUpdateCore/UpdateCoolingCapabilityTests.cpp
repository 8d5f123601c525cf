/*
 * Checks the rules by which a list of fans becomes a recorded cooling capability, and how later
 * fan lists and helper statuses are held against it. A capability is built from live fans or from
 * its JSON record, and both routes must give equal objects. The tests then feed it changed speeds,
 * limits, modes and ownership and compare the failure sentence, where an empty string means
 * nothing was thrown. Readiness of the helper is checked by itself first and then through the
 * capability, which adds the fan comparison. The last test covers the choice of the hottest
 * temperature from grouped sensor keys.
 */
#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using json::Json;
using testing::failureOf;
using testing::fan;

// Two fans of 1200…6000 rpm, forced and turning at maximum.
std::vector<ControlledFan> atMaximum() { return {fan(0, 1200, 6000, 5950, 5995, 1), fan(1, 1300, 6500, 6400, 6495, 1)}; }

// An empty list is accepted and gives the passive capability; a list with fans needs ids that run
// from 0 without gaps or repeats. The record must survive a round trip, because a capability
// rebuilt from it has to equal the one made from the fans.
TEST(UpdateCoolingCapability, FromFansNeedsIdsZeroToNAndSaneFans) {
    UpdateCoolingCapability passive{std::vector<ControlledFan>{}};
    EXPECT_TRUE(passive.passive());
    EXPECT_EQ(passive.record(), Json::parse(R"({"fan_minimums":[],"fan_maximums":[]})"));
    EXPECT_EQ(UpdateCoolingCapability(passive.record()), passive);

    // Order does not matter.
    UpdateCoolingCapability two{atMaximum()};
    // Ids arrive as 1, 0 here, yet the limits still come out in id order, so position in the
    // minimums and maximums equals the fan id.
    UpdateCoolingCapability reversed{std::vector<ControlledFan>{atMaximum()[1], atMaximum()[0]}};
    EXPECT_EQ(two, reversed);
    EXPECT_EQ(two.minimums(), (std::vector<double>{1200, 1300}));
    EXPECT_EQ(two.maximums(), (std::vector<double>{6000, 6500}));
    EXPECT_EQ(UpdateCoolingCapability(two.record()), two);

    // Ids 0 to 8 are consecutive and each fan has plain limits, so the number of fans is the one
    // reason left to refuse this list.
    std::vector<ControlledFan> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(fan(i, 1000, 5000, 0, 0, 0));
    // The first list starts at id 1 and the second repeats id 0. Each row breaks one rule, so
    // dropping a check in the constructor shows up as a row that no longer fails.
    const std::vector<std::vector<ControlledFan>> refused{
        {fan(1, 1000, 5000, 0, 0, 0), fan(2, 1000, 5000, 0, 0, 0)},
        {fan(0, 1000, 5000, 0, 0, 0), fan(0, 1000, 5000, 0, 0, 0)},
        nine,
        {fan(0, 1000, 5000, 0, 0, 3)}, // valid, but neither system nor forced
        {fan(0, 5000, 5000, 0, 0, 0)}, // not valid
        {fan(-1, 1000, 5000, 0, 0, 0)},
    };
    for (const auto& fans : refused)
        EXPECT_EQ(failureOf([&] { UpdateCoolingCapability{fans}; }), "Independent fan capability could not be verified.");
}

// The record is input that has to be checked again in full. Its failure sentence differs from the
// one for live fans, which tells a bad record from bad hardware readings.
TEST(UpdateCoolingCapability, FromRecordAcceptsOnlyFiniteNumberLists) {
    // The unknown key "x" is ignored, and a fractional limit is kept as it is, without rounding.
    EXPECT_EQ(UpdateCoolingCapability(Json::parse(R"({"fan_minimums":[1200],"fan_maximums":[6000.5],"x":1})")).maximums(),
              std::vector<double>{6000.5});
    // In order: a boolean is no number, a maximum must exceed its minimum, 16384 is too high, a
    // minimum may not be negative, and text is no number. Then come lists of unequal length, a
    // missing list, bare numbers in place of lists, nine fans, and a record that is not an object.
    for (const char* record :
         {R"({"fan_minimums":[1200],"fan_maximums":[true]})", R"({"fan_minimums":[1200],"fan_maximums":[1200]})",
          R"({"fan_minimums":[0],"fan_maximums":[16384]})", R"({"fan_minimums":[-1],"fan_maximums":[100]})",
          R"({"fan_minimums":[1200],"fan_maximums":["6000"]})", R"({"fan_minimums":[1200,1],"fan_maximums":[6000]})",
          R"({"fan_minimums":[1200]})", R"({"fan_minimums":1200,"fan_maximums":6000})",
          R"({"fan_minimums":[0,0,0,0,0,0,0,0,0],"fan_maximums":[1,1,1,1,1,1,1,1,1]})", R"([1])"})
        EXPECT_EQ(failureOf([&] { UpdateCoolingCapability{Json::parse(record)}; }),
                  "Invalid protected cooling capability.")
            << record;
}

// Both questions need a forced fan whose target is less than 10 rpm below its maximum; they differ
// in the actual speed they ask for. With a maximum of 6000 the lines lie at 4800 rpm for spinning
// and 5700 rpm for maximum, and both lines are inclusive.
TEST(UpdateCoolingCapability, SpinningAndMaximumDrawTheirLinesExactly) {
    UpdateCoolingCapability one{std::vector<ControlledFan>{fan(0, 1200, 6000, 0, 0, 0)}};
    struct Case {
        double actual, target;
        std::int64_t mode;
        bool spinning, maximum;
    };
    // Target 5991 is 9 rpm short of 6000 and passes, while 5990 is exactly 10 short and fails even
    // at 4800 rpm. Speed 4799.9 just misses the first line and 5699 just misses the second. The
    // last row has enough speed and target but mode 0, so it is neither.
    for (const auto& c : std::vector<Case>{{4800, 5991, 1, true, false},
                                           {4800, 5990, 1, false, false},
                                           {4799.9, 5991, 1, false, false},
                                           {5700, 5991, 1, true, true},
                                           {5699, 5991, 1, true, false},
                                           {5700, 6000, 1, true, true},
                                           {5700, 5991, 0, false, false}}) {
        std::vector<ControlledFan> fans{fan(0, 1200, 6000, c.actual, c.target, c.mode)};
        EXPECT_EQ(one.spinning(fans), c.spinning) << c.actual << " " << c.target;
        EXPECT_EQ(one.maximum(fans), c.maximum) << c.actual << " " << c.target;
    }
    // Another fan list is neither.
    EXPECT_FALSE(one.spinning({fan(0, 1200, 6100, 6000, 6095, 1)}));
    // Speed 6000 and target 5995 would pass both lines, so the refusal comes from the id, which is
    // 1 where the capability has 0.
    EXPECT_FALSE(one.maximum({fan(1, 1200, 6000, 6000, 5995, 1)}));

    // Without fans there is nothing that could fail to spin, so spinning holds, but no fan can be
    // called at maximum either. Callers cannot treat maximum as a stricter form that also holds
    // for a passive machine.
    UpdateCoolingCapability passive{std::vector<ControlledFan>{}};
    EXPECT_TRUE(passive.spinning({}));
    EXPECT_FALSE(passive.maximum({}));
}

// Matching compares ids and limits and leaves speeds alone; the ownership check adds that a forced
// fan must be one this helper controls.
TEST(UpdateCoolingCapability, RequireMatchingOwnedOrNative) {
    UpdateCoolingCapability two{atMaximum()};
    EXPECT_EQ(failureOf([&] { two.requireMatching(atMaximum()); }), "");
    EXPECT_EQ(failureOf([&] { two.requireMatching({atMaximum()[0]}); }),
              "Fan identities or limits changed during the update.");
    // This list is both too short and in an unknown mode. The capability sentence wins, which
    // shows that the fans are validated before they are compared.
    EXPECT_EQ(failureOf([&] { two.requireMatching({fan(0, 1200, 6000, 0, 0, 7)}); }),
              "Independent fan capability could not be verified.");

    // Fan 1 is forced while the status does not report control, so some other program must have
    // set it.
    FanHelperStatus status(true, false, false, "",
                           {fan(0, 1200, 6000, 2000, 2000, 0), fan(1, 1300, 6500, 3000, 3000, 1)});
    EXPECT_EQ(failureOf([&] { two.requireOwnedOrNative(status); }),
              "Another controller may own cooling. Quit it before updating Ostrel.");
    // The same mixed modes pass once the helper reports control; a fan left in system mode beside
    // a forced one is no obstacle.
    status.controlling = true;
    EXPECT_EQ(failureOf([&] { two.requireOwnedOrNative(status); }), "");
    // With both fans in system mode, control is no longer needed.
    status.fans[1].mode = 0;
    status.controlling = false;
    EXPECT_EQ(failureOf([&] { two.requireOwnedOrNative(status); }), "");
    // Ownership is still fine here, so the failure shows that the fan list itself is compared as
    // well.
    status.fans.pop_back();
    EXPECT_EQ(failureOf([&] { two.requireOwnedOrNative(status); }),
              "Fan identities or limits changed during the update.");
}

// Baseline that passes readiness for build 87. The cases below each alter a copy, so a failure can
// be traced to that alteration.
FanHelperStatus readyStatus() {
    FanHelperStatus status(true, true, false, "", atMaximum());
    status.helperBuild = "87";
    return status;
}

// Callers see one and the same sentence whatever the cause, so the case name is what identifies a
// broken rule when a row fails.
TEST(UpdateReadiness, OneSentenceForEveryCause) {
    const std::string failed = UpdateReadiness::verificationFailed;
    EXPECT_NE(failed.find("verification failed"), std::string::npos);
    auto check = [](const FanHelperStatus& status, std::int64_t build = 87, bool fanless = false) {
        return failureOf([&] { UpdateReadiness::validate(status, build, fanless); });
    };
    EXPECT_EQ(check(readyStatus()), "");
    // The build must match exactly; here the helper reports 87 and 86 is expected.
    EXPECT_EQ(check(readyStatus(), 86), failed);

    struct Case {
        const char* name;
        std::function<void(FanHelperStatus&)> change;
        bool fanless;
        bool passes;
    };
    // A fanless machine passes only with an explicit fan count of 0 and an empty list: an absent
    // count, a count of 1 or listed fans all fail, while missing support is tolerated. For the
    // forced fan with control minimum 2000, 1600 rpm passes and 1599 does not. A fan in system
    // mode may stand still at 0.
    const std::vector<Case> cases{
        {"no build", [](auto& s) { s.helperBuild.reset(); }, false, false},
        {"protocol 1", [](auto& s) { s.protocolVersion = 1; }, false, false},
        {"unsupported", [](auto& s) { s.supported = false; }, false, false},
        {"command error", [](auto& s) { s.commandError = "x"; }, false, false},
        {"no fans", [](auto& s) { s.fans.clear(); }, false, false},
        {"fanless, unsupported", [](auto& s) { s.fans.clear(), s.supported = false, s.fanCountReported = 0; }, true,
         true},
        {"fanless, count absent", [](auto& s) { s.fans.clear(); }, true, false},
        {"fanless, count 1", [](auto& s) { s.fans.clear(), s.fanCountReported = 1; }, true, false},
        {"fanless, fans", [](auto& s) { s.fanCountReported = 0; }, true, false},
        {"forced above maximum", [](auto& s) { s.fans[0].target = 6001; }, false, false},
        {"system at rest", [](auto& s) { s.fans[0].mode = 0, s.fans[0].target = 0, s.fans[0].actual = 0; }, false, true},
        {"forced too slow", [](auto& s) { s.fans[0] = fan(0, 2400, 6000, 1599, 3000, 1, 2000); }, false, false},
        {"forced just fast enough", [](auto& s) { s.fans[0] = fan(0, 2400, 6000, 1600, 3000, 1, 2000); }, false, true},
        {"ids 1 and 2", [](auto& s) { s.fans[0].id = 2; }, false, false},
        {"valid, but in mode 3", [](auto& s) { s.fans[0].mode = 3; }, false, false},
        {"nine fans",
         [](auto& s) {
             s.fans.clear();
             for (int i = 0; i < 9; ++i) s.fans.push_back(fan(i, 1000, 5000, 0, 0, 0));
         },
         false, false},
    };
    for (const auto& c : cases) {
        // A fresh status for each row keeps one change from leaking into the next.
        auto status = readyStatus();
        c.change(status);
        EXPECT_EQ(check(status, 87, c.fanless), c.passes ? "" : failed) << c.name;
    }
}

// Readiness comes first and has its own sentence, so a wrong build is reported as such and not as
// changed fans.
TEST(UpdateCoolingCapability, RequireHelperChecksReadinessThenTheFans) {
    UpdateCoolingCapability two{atMaximum()};
    EXPECT_EQ(failureOf([&] { two.requireHelper(readyStatus(), 87); }), "");
    EXPECT_EQ(failureOf([&] { two.requireHelper(readyStatus(), 88); }), UpdateReadiness::verificationFailed);
    auto other = readyStatus();
    // The target moves up with the new maximum and stays below it, so the status is still ready by
    // itself. Only the comparison with the recorded 6500 can fail.
    other.fans[1].maximum = 6600;
    other.fans[1].target = 6595;
    EXPECT_EQ(failureOf([&] { two.requireHelper(other, 87); }), "Fan identities or limits changed during the update.");
}

// A high reading counts even when a sensor group is silent, but a moderate one is trusted only if
// the CPU and GPU groups both gave a value. The result is empty when the coverage is too thin to
// say that the machine is cool.
TEST(UpdateThermalCoverage, HottestNeedsCoverageBelow85) {
    std::map<std::string, double> readings;
    std::vector<std::string> calls;
    // Logs the key before the lookup, so keys without a reading are recorded too.
    auto read = [&](const std::string& key) -> std::optional<double> {
        calls.push_back(key);
        auto it = readings.find(key);
        return it == readings.end() ? std::nullopt : std::optional<double>(it->second);
    };
    auto hottest = [&](std::vector<std::string> cpu, std::vector<std::string> gpu, std::vector<std::string> extra) {
        return UpdateThermalCoverage::hottest(cpu, gpu, extra, read);
    };
    // G is silent in both this case and the next. 90 is returned because it is already hot, while
    // 70 gives no answer since the GPU might be hotter.
    readings = {{"C", 90}};
    EXPECT_EQ(hottest({"C"}, {"G"}, {}), 90);
    readings = {{"C", 70}};
    EXPECT_EQ(hottest({"C"}, {"G"}, {}), std::nullopt);
    readings = {{"C", 70}, {"G", 60}, {"E", 75}};
    EXPECT_EQ(hottest({"C"}, {"G"}, {"E"}), 75);
    // Extra sensors can raise the result, as 75 did above, but they cannot stand in for the CPU
    // and GPU groups.
    readings = {{"E", 60}};
    EXPECT_EQ(hottest({}, {}, {"E"}), std::nullopt);
    readings = {{"C", 150}};
    EXPECT_EQ(hottest({"C"}, {}, {}), 150);
    // Both values fall outside the accepted range and are dropped, although 150 itself was
    // accepted just before.
    readings = {{"C", 150.5}, {"D", 19.9}};
    EXPECT_EQ(hottest({"C", "D"}, {}, {}), std::nullopt);
    // NaN and the missing G do not end the search: each key is read once, in the order CPU, GPU,
    // extra, and the hot extra reading still decides.
    readings = {{"C", 40}, {"D", std::numeric_limits<double>::quiet_NaN()}, {"E", 95}};
    calls.clear();
    EXPECT_EQ(hottest({"C", "D"}, {"G"}, {"E"}), 95);
    EXPECT_EQ(calls, (std::vector<std::string>{"C", "D", "G", "E"}));
}

} // namespace
} // namespace ostrel
