/*
 * Checks how a stored state word leads to a rollback, a finish or a refusal, and whether fan
 * readings prove who is driving the fans. The control-flow tests hand recorder steps to
 * UpdateRecovery and compare the call order and the error that comes out. The readback tests start
 * from one good JSON sample and change a few fields per case. Samples and clock are both built
 * from recoveryNow, so a sample's age is set by the test and not by real time. Outcomes are
 * compared as text, where an empty string means that nothing was thrown.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using json::Json;
using testing::CallRecorder;
using testing::errorOf;
using testing::failureOf;
using testing::fan;

// At this size a double still resolves about 2.4e-7 s, so recoveryNow - 1.0 is exact and the
// one-second limit is met precisely, not by rounding.
constexpr double recoveryNow = 1'800'000'000.5;
const std::string notAuthorized = "Rollback is not authorized by this update's durable state.";

TEST(UpdateRecovery, StateWordsDecideRollbackAndFinality) {
    // No row sets both flags. A row with neither is a word that permits no action at all, so run
    // has to throw once it has read it.
    struct Case {
        std::string word;
        bool rollback;
        bool terminal;
    };
    // Words match exactly: a capital letter or a trailing newline turns a known word into an
    // unknown one, so the word has to arrive already trimmed.
    for (const auto& c : std::vector<Case>{{"prepared", true, false},
                                           {"applying", true, false},
                                           {"restoring", true, false},
                                           {"restoring-hot-max", true, false},
                                           {"committed", false, true},
                                           {"rolled-back", false, true},
                                           {"cancelled", false, true},
                                           {"unknown", false, false},
                                           {"", false, false},
                                           {"Committed", false, false},
                                           {"applying\n", false, false}}) {
        EXPECT_EQ(failureOf([&] { UpdateRecovery::requireRollback(c.word); }), c.rollback ? "" : notAuthorized) << c.word;
        EXPECT_EQ(UpdateRecovery::isTerminal(c.word), c.terminal) << c.word;

        CallRecorder spy;
        std::string finished;
        auto error = errorOf([&] {
            // run reads the word through the first callback, then passes a final word to the
            // second or calls the third for a word that permits rollback. The recorded list shows
            // one read and that the two paths exclude each other.
            UpdateRecovery::run(
                [&] {
                    spy.calls.push_back("state");
                    return c.word;
                },
                [&](const std::string& word) { spy.calls.push_back("finish"), finished = word; }, spy.step("rollback"));
        });
        if (c.terminal) {
            EXPECT_EQ(spy.calls, (std::vector<std::string>{"state", "finish"})) << c.word;
            EXPECT_EQ(finished, c.word);
        } else if (c.rollback) {
            EXPECT_EQ(spy.calls, (std::vector<std::string>{"state", "rollback"})) << c.word;
        } else {
            // The refusal comes after the read and before either action.
            EXPECT_EQ(spy.calls, (std::vector<std::string>{"state"})) << c.word;
            EXPECT_EQ(error, notAuthorized) << c.word;
        }
    }

    // The second initializer names the steps that throw. A failing step throws its own name, so
    // "rollback" as the result means the error passed through run unchanged.
    CallRecorder spy{{}, {"rollback"}};
    EXPECT_EQ(errorOf([&] { UpdateRecovery::run([] { return "applying"; }, [](auto&) {}, spy.step("rollback")); }),
              "rollback");
    // An error from the finish callback has to leave run as it is; it must not be swallowed.
    EXPECT_EQ(errorOf([&] {
                  UpdateRecovery::run([] { return "committed"; }, [](auto&) { throw std::runtime_error("finish"); },
                                      [] {});
              }),
              "finish");
}

// The handoff decides the path. If it returns, finalize follows and neither verify nor protect is
// called, even when finalize throws. If it throws, verify runs, and protect is added only when
// verify throws too. The handoff's error is the one reported in both cases, so a later failure
// does not hide the first.
TEST(UpdateRecovery, CompleteFinalizesOnlyAfterHandoffAndProtectsAnUnconfirmedOwner) {
    struct Case {
        std::set<std::string> failing;
        std::vector<std::string> calls;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {{}, {"handoff", "finalize"}, ""},
             {{"finalize"}, {"handoff", "finalize"}, "finalize"},
             {{"handoff"}, {"handoff", "verify"}, "handoff"},
             {{"handoff", "verify"}, {"handoff", "verify", "protect"}, "handoff"},
         }) {
        CallRecorder spy{{}, c.failing};
        auto error = errorOf([&] {
            UpdateRecovery::complete(spy.step("handoff"), spy.step("verify"), spy.step("protect"), spy.step("finalize"));
        });
        EXPECT_EQ(spy.calls, c.calls);
        EXPECT_EQ(error, c.error);
    }
}

// Each step runs only if the one before it returned, so signalDone is reached only with the result
// and clearBusy steps complete.
TEST(UpdateRecovery, PublishRunsInOrderAndStopsAtTheFirstError) {
    for (const auto& [failing, calls] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"", {"result", "clearBusy", "signalDone"}},
                                                                       {"result", {"result"}},
                                                                       {"clearBusy", {"result", "clearBusy"}},
                                                                       {"signalDone",
                                                                        {"result", "clearBusy", "signalDone"}}}) {
        // The empty name matches no step, so the first row is the run without a failure, and it
        // doubles as the expected empty error text.
        CallRecorder spy{{}, {failing}};
        EXPECT_EQ(errorOf([&] {
                      UpdateRecovery::publish(spy.step("result"), spy.step("clearBusy"), spy.step("signalDone"));
                  }),
                  failing);
        EXPECT_EQ(spy.calls, calls);
    }
}

// macOS alone drives two fans.
Json nativeSample() {
    // The position in each array is the fan id: fan 0 has limits 1200 and 6000, fan 1 has 1300 and
    // 6500. Mode 0 is a fan left to macOS.
    return Json{{"at", recoveryNow},
                {"temperature", 55.0},
                {"fan_minimums", {1200, 1300}},
                {"fan_maximums", {6000, 6500}},
                {"fan_modes", {0, 0}},
                {"fan_targets", {1200, 1300}},
                {"fan_rpm", {1210, 1290}}};
}

// The fan arrays are present but empty. The refused cases below show that a missing array does not
// count as an empty one.
Json passiveSample() {
    return Json{{"at", recoveryNow},
                {"passive", true},
                {"fan_minimums", Json::array()},
                {"fan_maximums", Json::array()},
                {"fan_modes", Json::array()},
                {"fan_targets", Json::array()},
                {"fan_rpm", Json::array()}};
}

// The record is taken by value, so the caller's sample stays as it was. A changed array is given
// in full, not element by element.
Json withChanges(Json record, const Json& changes) {
    record.update(changes);
    return record;
}

TEST(UpdateRecovery, SamplesAreFreshForLessThanASecondAndNeverAhead) {
    UpdateCoolingCapability two{nativeSample()};
    // An empty fan list is a definite statement that the Mac has no fans, unlike the std::nullopt
    // used further down, which states nothing.
    UpdateCoolingCapability passive{std::vector<ControlledFan>{}};
    // Age is the clock minus "at". 0.99 s passes and exactly 1.0 s does not, so the limit is
    // exclusive. An age of -0.1 is a sample dated ahead of the clock, refused as well. Both
    // readback checks keep this rule but report it in their own sentence.
    for (const auto& [age, fresh] :
         std::vector<std::pair<double, bool>>{{0, true}, {0.99, true}, {1.0, false}, {-0.1, false}}) {
        auto at = Json{{"at", recoveryNow - age}};
        EXPECT_EQ(failureOf(
                      [&] { UpdateRecovery::requireNativeReadback(two, withChanges(nativeSample(), at), recoveryNow); }),
                  fresh ? "" : UpdateRecovery::nativeReadbackIncomplete)
            << age;
        EXPECT_EQ(failureOf([&] {
                      UpdateRecovery::requirePassiveReadback(passive, withChanges(passiveSample(), at), recoveryNow);
                  }),
                  fresh ? "" : UpdateRecovery::passiveReadbackChanged)
            << age;
    }
}

TEST(UpdateRecovery, PassiveReadbackNeedsAFanlessMacStillFanless) {
    UpdateCoolingCapability passive{std::vector<ControlledFan>{}};
    EXPECT_EQ(failureOf([&] { UpdateRecovery::requirePassiveReadback(passive, passiveSample(), recoveryNow); }), "");
    // All rows give the same sentence, so the name is what tells a failing row apart. The number 1
    // is not accepted for the boolean true.
    const std::vector<std::pair<const char*, Json>> refused{
        {"empty", Json::object()},
        {"not passive", withChanges(passiveSample(), {{"passive", false}})},
        {"passive as a number", withChanges(passiveSample(), {{"passive", 1}})},
        {"a fan appeared", withChanges(passiveSample(), {{"fan_minimums", {1200}}, {"fan_maximums", {6000}}})},
        {"a mode", withChanges(passiveSample(), {{"fan_modes", {0}}})},
        {"no speeds",
         [] {
             // A missing key must end in the same refusal and not escape as a JSON error. It is
             // erased by hand because withChanges is used to set keys, not to drop them.
             auto s = passiveSample();
             s.erase("fan_rpm");
             return s;
         }()},
        {"no limits",
         [] {
             auto s = passiveSample();
             s.erase("fan_minimums");
             return s;
         }()},
    };
    // Before C++20 a structured binding cannot be captured by [&] alone, hence the capture that
    // names sample.
    for (const auto& [name, sample] : refused)
        EXPECT_EQ(failureOf(
                      [&, &sample = sample] { UpdateRecovery::requirePassiveReadback(passive, sample, recoveryNow); }),
                  UpdateRecovery::passiveReadbackChanged)
            << name;
    // The sample is a good passive one, but this Mac was recorded with two fans, so empty readings
    // must not pass as proof for it.
    UpdateCoolingCapability two{nativeSample()};
    EXPECT_EQ(failureOf([&] { UpdateRecovery::requirePassiveReadback(two, passiveSample(), recoveryNow); }),
              UpdateRecovery::passiveReadbackChanged);
    // A fanless Mac left to macOS also passes the native proof.
    EXPECT_EQ(failureOf([&] {
                  // passiveSample has no temperature, so one is added for the native check. It is
                  // an integer where nativeSample has 55.0, so both number forms have to be
                  // accepted.
                  UpdateRecovery::requireNativeReadback(passive, withChanges(passiveSample(), {{"temperature", 40}}),
                                                        recoveryNow);
              }),
              "");
}

// The committed daemon holds fan 1 forced at 3000 rpm and leaves fan 0 to macOS; reported in
// reverse id order.
FanHelperStatus committedStatus() {
    // Fan 1 has a minimum of 2400, but its last argument, 2000, is the allowed minimum that forced
    // targets are held to: the cases below get past readiness with 2004 and not with 1990.
    FanHelperStatus status(true, true, false, "",
                           {fan(1, 2400, 6500, 2990, 3000, 1, 2000), fan(0, 1200, 6000, 1210, 1200, 0)});
    // The build is text here and a number in the calls; "87" has to match the 87 given to
    // requireCommittedHelper.
    status.helperBuild = "87";
    return status;
}

// These arrays are in id order while the status lists fan 1 first. Pairing by position would
// compare fan 0's 1200 with fan 1's 3000 and fail even the unchanged case.
Json committedSample() {
    return Json{{"at", recoveryNow}, {"fan_modes", {0, 1}}, {"fan_targets", {1200, 3000}}, {"fan_rpm", {1210, 2990}}};
}

// A status that is unacceptable in itself fails with verificationFailed, even where the sample is
// bad too. A good status that the sample does not bear out gives committedHelperUnconfirmed.
TEST(UpdateRecovery, CommittedHelperMustHoldCoolingAsItReports) {
    const std::string unconfirmed = UpdateRecovery::committedHelperUnconfirmed;
    // Taken from the unchanged status, so the case that alters a maximum is the one where status
    // and capability disagree.
    UpdateCoolingCapability two{committedStatus().fans};
    struct Case {
        const char* name;
        Json changes;
        // Null where the status stays as built. Calling an empty std::function throws, so the loop
        // tests it first.
        std::function<void(FanHelperStatus&)> change;
        std::string result;
    };
    // A forced target may be off by less than 10 rpm: 3009.9 against 3000 passes, 3010 does not.
    // With 2004 reported and 1995 read back the gap is only 9, so it is the allowed minimum of
    // 2000 that refuses the reading. In the status fans[0] is fan 1; in the sample fan 1 is at
    // index 1.
    const std::vector<Case> cases{
        {"as reported", Json::object(), nullptr, ""},
        {"forced target 9.9 off", {{"fan_targets", {1200, 3009.9}}}, nullptr, ""},
        {"forced target 10 off", {{"fan_targets", {1200, 3010}}}, nullptr, unconfirmed},
        {"system fan 5 off", {{"fan_targets", {1205, 3000}}}, nullptr, ""},
        {"forced below its allowed minimum",
         {{"fan_targets", {1200, 1995}}},
         [](auto& s) { s.fans[0].target = 1990; },
         UpdateReadiness::verificationFailed},
        {"read back below the allowed minimum",
         {{"fan_targets", {1200, 1995}}},
         [](auto& s) { s.fans[0].target = 2004; },
         unconfirmed},
        {"not controlling, fan forced", Json::object(), [](auto& s) { s.controlling = false; }, unconfirmed},
        {"not controlling, all to macOS",
         {{"fan_modes", {0, 0}}},
         [](auto& s) { s.controlling = false, s.fans[0].mode = 0; },
         ""},
        {"modes differ", {{"fan_modes", {1, 1}}}, nullptr, unconfirmed},
        {"forced fan stands", {{"fan_rpm", {1210, 0}}}, nullptr, unconfirmed},
        {"one target too many", {{"fan_targets", {1200, 3000, 0}}}, nullptr, unconfirmed},
        {"stale", {{"at", recoveryNow - 1}}, nullptr, unconfirmed},
        {"ahead", {{"at", recoveryNow + 0.1}}, nullptr, unconfirmed},
        {"other build", Json::object(), [](auto& s) { s.helperBuild = "86"; }, UpdateReadiness::verificationFailed},
        {"other limits", Json::object(), [](auto& s) { s.fans[1].maximum = 6600; },
         "Fan identities or limits changed during the update."},
    };
    for (const auto& c : cases) {
        auto status = committedStatus();
        if (c.change) c.change(status);
        auto sample = withChanges(committedSample(), c.changes);
        EXPECT_EQ(failureOf([&] { UpdateRecovery::requireCommittedHelper(status, 87, sample, recoveryNow, two); }),
                  c.result)
            << c.name;
    }
    // Without a capability only readiness is checked, never as fanless.
    EXPECT_EQ(failureOf([&] {
                  UpdateRecovery::requireCommittedHelper(committedStatus(), 87, committedSample(), recoveryNow,
                                                         std::nullopt);
              }),
              "");
    auto other = committedStatus();
    // Fan 0's maximum goes from 6000 to 6600, which the table above refuses. Without a capability
    // there are no recorded limits to compare it with, so it passes.
    other.fans[1].maximum = 6600;
    EXPECT_EQ(failureOf([&] {
                  UpdateRecovery::requireCommittedHelper(other, 87, committedSample(), recoveryNow, std::nullopt);
              }),
              "");
}

} // namespace
} // namespace ostrel
