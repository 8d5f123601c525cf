/*
 * Checks when a cooling heartbeat counts as proof that fans are held at Max, that cooling is
 * protected, or that macOS alone drives the fans. Two valid records, one for each state, are the
 * starting points; a case alters a copy of one and passes it on with a fixed time, so no result
 * depends on the real clock. Most checks return a Boolean, while the native readback check
 * compares a sample with a known fan capability and reports its failure as a sentence. Cases
 * usually change one property, so that a wrong answer points at a single rule.
 */
#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using json::Json;

// The half second is exact in a double, so now - 1 lies precisely on the age limit and no rounding
// decides that case.
constexpr double now = 1'800'000'000.5;

// A guardian holding two fans at Max.
Json holding() {
    // The speeds sit exactly on the 95 % limit: 0.95 * 6000 = 5700 and 0.95 * 6500 = 6175. The
    // targets are 5 below each maximum, which is still accepted as a Max target.
    return Json{{"at", now},
                {"maximum", true},
                {"holding", true},
                {"observing", false},
                {"spinning", true},
                {"fan_minimums", {1200, 1300}},
                {"fan_maximums", {6000, 6500}},
                {"fan_modes", {1, 1}},
                {"fan_targets", {5995, 6495}},
                {"fan_rpm", {5700, 6175}}};
}

// macOS alone drives the same two fans.
Json native() {
    // Time, minimums and maximums stay as in holding(), so both records describe the same
    // hardware. Mode 0 marks a fan left to macOS, mode 1 a forced one.
    auto heartbeat = holding();
    heartbeat.update(Json{{"maximum", false},
                          {"holding", false},
                          {"observing", true},
                          {"spinning", false},
                          {"nativeSystemOnly", true},
                          {"temperature", 55.0},
                          {"fan_modes", {0, 0}},
                          {"fan_targets", {1200, 1300}},
                          {"fan_rpm", {1210, 1290}}});
    return heartbeat;
}

// The record is taken by value, so the caller's stays unchanged. update() replaces whole members:
// a changed array must list the values of both fans, not just the one that differs.
Json with(Json record, const Json& changes) {
    record.update(changes);
    return record;
}

TEST(UpdateHeartbeat, FreshMeansAtMostASecondOldAndNotAhead) {
    struct Case {
        Json at;
        bool fresh;
    };
    // An age of 0.999 s passes and exactly 1 s is stale, while a time just 0.1 s ahead is refused.
    // The right time written as text, or null, counts as no time at all.
    for (const auto& c : std::vector<Case>{{now, true},
                                           {now - 0.999, true},
                                           {now - 1, false},
                                           {now + 0.1, false},
                                           {std::to_string(now), false},
                                           {nullptr, false}}) {
        auto heartbeat = with(holding(), {{"at", c.at}});
        EXPECT_EQ(UpdateHeartbeat::maximum(heartbeat, now), c.fresh) << c.at;
        EXPECT_EQ(UpdateHeartbeat::isProtected(heartbeat, now), c.fresh) << c.at;
    }
    // A whole-number time is accepted as well; JSON keeps integers and floating-point numbers as
    // different types.
    EXPECT_TRUE(UpdateHeartbeat::maximum(with(holding(), {{"at", 1'800'000'000}}), 1'800'000'000));
}

TEST(UpdateHeartbeat, MaximumNeedsEveryFanForcedAtNinetyFivePercent) {
    struct Case {
        const char* name;
        Json changes;
        bool maximum;
    };
    // One failing fan is enough to refuse the record: 5694 / 6000 is 0.949, although the second
    // fan still makes its 95 %. A target of 5995 passes and 5990 does not. Arrays of unequal
    // length are refused, and empty ones do not pass merely because no fan breaks the rule.
    const std::vector<Case> cases{
        {"held", Json::object(), true},
        {"95 % exactly", {{"fan_rpm", {5700, 6175}}}, true},
        {"94.9 %", {{"fan_rpm", {5694, 6175}}}, false},
        {"one fan back with macOS", {{"fan_modes", {1, 0}}}, false},
        {"not claimed", {{"maximum", false}}, false},
        {"target 10 below", {{"fan_targets", {5990, 6495}}}, false},
        {"target above maximum", {{"fan_targets", {6001, 6495}}}, false},
        {"one target short", {{"fan_targets", {5995}}}, false},
        {"one speed too many", {{"fan_rpm", {5700, 6175, 6000}}}, false},
        {"modes as text", {{"fan_modes", {"1", "1"}}}, false},
        {"no fans",
         {{"fan_minimums", Json::array()},
          {"fan_maximums", Json::array()},
          {"fan_modes", Json::array()},
          {"fan_targets", Json::array()},
          {"fan_rpm", Json::array()}},
         false},
        {"capability broken", {{"fan_maximums", {6000, true}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateHeartbeat::maximum(with(holding(), c.changes), now), c.maximum) << c.name;
}

TEST(UpdateHeartbeat, ProtectedHoldingFormFollowsTheSpinningRule) {
    struct Case {
        const char* name;
        Json changes;
        bool result;
    };
    // Protection asks less speed than Max: 4800 and 5200 are exactly 80 % of 6000 and 6500, and
    // 4799 fails even with "maximum" still claimed. Without fans, "passive" must be present and
    // true. A nativeSystemOnly that is text or false leaves the holding rules in force.
    const std::vector<Case> cases{
        {"held", Json::object(), true},
        {"spinning at 80 %", {{"maximum", false}, {"fan_rpm", {4800, 5200}}}, true},
        {"below 80 %", {{"fan_rpm", {4799, 5200}}}, false},
        {"not spinning", {{"spinning", false}}, false},
        {"observing", {{"observing", true}}, false},
        {"not holding", {{"holding", false}}, false},
        {"nativeSystemOnly not a Boolean", {{"nativeSystemOnly", "true"}}, true},
        {"nativeSystemOnly false", {{"nativeSystemOnly", false}}, true},
        {"lengths differ", {{"fan_modes", {1}}}, false},
        {"fanless, passive",
         {{"fan_minimums", Json::array()},
          {"fan_maximums", Json::array()},
          {"fan_modes", Json::array()},
          {"fan_targets", Json::array()},
          {"fan_rpm", Json::array()},
          {"passive", true}},
         true},
        {"fanless, not passive",
         {{"fan_minimums", Json::array()},
          {"fan_maximums", Json::array()},
          {"fan_modes", Json::array()},
          {"fan_targets", Json::array()},
          {"fan_rpm", Json::array()},
          {"passive", false}},
         false},
        {"fanless, passive missing",
         {{"fan_minimums", Json::array()},
          {"fan_maximums", Json::array()},
          {"fan_modes", Json::array()},
          {"fan_targets", Json::array()},
          {"fan_rpm", Json::array()}},
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateHeartbeat::isProtected(with(holding(), c.changes), now), c.result) << c.name;
}

TEST(UpdateHeartbeat, ProtectedNativeFormNeedsMacOSAloneAndNeverFallsBack) {
    EXPECT_TRUE(UpdateHeartbeat::isProtected(native(), now));
    EXPECT_TRUE(UpdateHeartbeat::observing(native(), now));
    // Holding at Max while claiming native control is not protection.
    auto both = with(holding(), {{"nativeSystemOnly", true}});
    // The native claim selects the native rules for good; a record that fails them is not tried
    // again under the holding rules it would have met.
    EXPECT_FALSE(UpdateHeartbeat::isProtected(both, now));
    // A single forced fan means macOS is not alone, and a temperature below 20 is not taken as a
    // usable reading.
    EXPECT_FALSE(UpdateHeartbeat::isProtected(with(native(), {{"fan_modes", {0, 1}}}), now));
    EXPECT_FALSE(UpdateHeartbeat::isProtected(with(native(), {{"temperature", 19.9}}), now));

    // Observing excludes holding and has the same one-second age limit as the other checks.
    EXPECT_FALSE(UpdateHeartbeat::observing(with(native(), {{"holding", true}}), now));
    EXPECT_FALSE(UpdateHeartbeat::observing(with(native(), {{"at", now - 1}}), now));
    EXPECT_FALSE(UpdateHeartbeat::observing(holding(), now));
}

TEST(UpdateRecovery, NativeReadbackSentences) {
    // The capability comes from an unchanged native record, so samples are compared with limits of
    // 6000 and 6500.
    UpdateCoolingCapability capability{json::Json(native())};
    // An empty text means that the check passed; otherwise it is the message of the failure.
    auto check = [&](const Json& sample) {
        return testing::failureOf([&] { UpdateRecovery::requireNativeReadback(capability, sample, now); });
    };
    const std::string incomplete = "Native cooling readback is incomplete or stale.";
    EXPECT_EQ(check(native()), "");
    // Both 20 and 150 are accepted, so the lower limit of 20 is inclusive: 19.9 fails below.
    EXPECT_EQ(check(with(native(), {{"temperature", 20}})), "");
    EXPECT_EQ(check(with(native(), {{"temperature", 150}})), "");
    EXPECT_EQ(check(with(native(), {{"temperature", 19.9}})), incomplete);
    EXPECT_EQ(check(Json::object()), incomplete);
    EXPECT_EQ(check(with(native(), {{"at", now - 1}})), incomplete);
    EXPECT_EQ(check(with(native(), {{"fan_targets", {1200, 1300, 1400}}})), incomplete);
    // The sample is well formed in itself, but its second maximum is 6600 where the capability has
    // 6500, so it cannot stand for the same fans.
    EXPECT_EQ(check(with(native(), {{"fan_maximums", {6000, 6600}}})), incomplete);
    // A forced fan has its own sentence, which keeps a takeover by another controller apart from a
    // bad reading.
    EXPECT_EQ(check(with(native(), {{"fan_modes", {0, 1}}})),
              "A controller acquired fans during the native-only update.");
    // A speed the fan could never reach makes the described fans invalid.
    EXPECT_EQ(check(with(native(), {{"fan_rpm", {1210, 9000}}})), "Independent fan capability could not be verified.");
}

} // namespace
} // namespace ostrel
