/*
 * Checks what counts as a valid fan policy and how a request is turned from JSON into one. A body
 * with engine 3 or higher is read as the current form, which holds a policy object; a lower or
 * missing engine means the older form with a percentage for each fan, which becomes a fixed or a
 * system policy. Decoding also validates, so a request can fail with a JsonDecodeError for its
 * form or a FanControlError for its values. The helpers validationError and decodeError turn these
 * exceptions into optional texts that the tables compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "FanControlCore/FanControlError.hpp"
#include "FanControlCore/FanPolicy.hpp"
#include "Tests/FanControlCore/FanControlTestValues.hpp"

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The text must be a well-formed UUID, because the optional that parse returns is dereferenced
// directly.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// The defaults make a valid rule, so a test has to name just the values it is about. Repeated
// calls use the same id, and a policy of 32 such rules passes, so validation does not ask for
// unique ids.
FanCurveRule makeRule(std::string fan = "all", std::int64_t percentage = 50, std::string source = "highestCPU",
                      double above = 70, bool inclusive = false) {
    return {uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
            std::move(fan),
            percentage,
            std::move(source),
            above,
            inclusive};
}

// The validation message, or empty when the policy passes.
std::optional<std::string> validationError(const FanPolicy& policy) {
    // validate reports a problem by throwing, and the message is what tells the kinds of problem
    // apart.
    try {
        policy.validate();
        return std::nullopt;
    } catch (const FanControlError& error) {
        return error.message();
    }
}

std::optional<std::string> decodeError(const std::string& body) {
    try {
        FanPolicyRequest::decode(body);
        return std::nullopt;
    } catch (const FanControlError& error) {
        return error.message();
    } catch (const json::JsonDecodeError&) {
        // Errors of form are all reduced to one word, while the messages of the validation are
        // kept in full.
        return "json";
    }
}

} // namespace

TEST(FanPolicy, ValidationBoundaries) {
    // Changes one valid rule and makes it the whole policy, so an error comes from the value that
    // was changed.
    auto ruleWith = [](auto change) {
        auto rule = makeRule();
        change(rule);
        return rulesPolicy({rule});
    };
    // One message covers every problem in a rule or in the number of rules, so in the rule rows it
    // is the name that tells which value was refused.
    const std::string ramp = "Invalid fan ramp time", percentage = "Invalid fan percentage",
                      rules = "Invalid Ostrel rules";
    struct Case {
        const char* name;
        FanPolicy policy;
        std::optional<std::string> error;
    };
    // The ramp time is checked first and in every mode: fixed 0 with a ramp of 0.5 reports the
    // ramp, and even a system policy needs a good one. After that, what the mode does not use is
    // ignored, so a fixed policy may hold a bad rule and a rules policy a percentage of 500. Fan
    // numbers run from 0 to 7 and are read as integers here, which lets fan:07 and fan:+7 pass
    // although they are not the usual spelling.
    const std::vector<Case> cases = {
        {"fixed 1", FanPolicy::fixed(1, 5), std::nullopt},
        {"fixed 100", FanPolicy::fixed(100, 5), std::nullopt},
        {"fixed 0", FanPolicy::fixed(0, 5), percentage},
        {"fixed 101", FanPolicy::fixed(101, 5), percentage},
        {"ramp 1", FanPolicy::fixed(50, 1), std::nullopt},
        {"ramp 120", FanPolicy::fixed(50, 120), std::nullopt},
        {"ramp 0.5", FanPolicy::fixed(50, 0.5), ramp},
        {"ramp 121", FanPolicy::fixed(50, 121), ramp},
        {"ramp infinite", FanPolicy::fixed(50, kInfinity), ramp},
        {"ramp NaN", FanPolicy::fixed(50, kNaN), ramp},
        {"ramp reported before percent", FanPolicy::fixed(0, 0.5), ramp},
        {"system with any percent", FanPolicy{FanPolicyMode::system, -4, {}, 5}, std::nullopt},
        {"system with bad ramp", FanPolicy{FanPolicyMode::system, 0, {}, 0}, ramp},
        {"fixed ignores invalid rules", FanPolicy{FanPolicyMode::fixed, 50, {makeRule("fan:9")}, 5}, std::nullopt},
        {"rules ignore percent", FanPolicy{FanPolicyMode::rules, 500, {makeRule()}, 5}, std::nullopt},
        {"no rules", rulesPolicy({}), rules},
        {"32 rules", rulesPolicy(std::vector<FanCurveRule>(32, makeRule())), std::nullopt},
        {"33 rules", rulesPolicy(std::vector<FanCurveRule>(33, makeRule())), rules},
        {"rule percentage 0", ruleWith([](auto& r) { r.percentage = 0; }), rules},
        {"rule percentage 101", ruleWith([](auto& r) { r.percentage = 101; }), rules},
        {"threshold 19.9", ruleWith([](auto& r) { r.aboveCelsius = 19.9; }), rules},
        {"threshold 20", ruleWith([](auto& r) { r.aboveCelsius = 20; }), std::nullopt},
        {"threshold 120", ruleWith([](auto& r) { r.aboveCelsius = 120; }), std::nullopt},
        {"threshold 120.5", ruleWith([](auto& r) { r.aboveCelsius = 120.5; }), rules},
        {"threshold NaN", ruleWith([](auto& r) { r.aboveCelsius = kNaN; }), rules},
        {"fan:7", ruleWith([](auto& r) { r.fan = "fan:7"; }), std::nullopt},
        {"fan:0", ruleWith([](auto& r) { r.fan = "fan:0"; }), std::nullopt},
        {"fan:07 passes", ruleWith([](auto& r) { r.fan = "fan:07"; }), std::nullopt},
        {"fan:+7 passes", ruleWith([](auto& r) { r.fan = "fan:+7"; }), std::nullopt},
        {"fan:8", ruleWith([](auto& r) { r.fan = "fan:8"; }), rules},
        {"fan:-1", ruleWith([](auto& r) { r.fan = "fan:-1"; }), rules},
        {"fan:+-1", ruleWith([](auto& r) { r.fan = "fan:+-1"; }), rules},
        {"fan:", ruleWith([](auto& r) { r.fan = "fan:"; }), rules},
        {"fan:a", ruleWith([](auto& r) { r.fan = "fan:a"; }), rules},
        {"fan:1 with a space", ruleWith([](auto& r) { r.fan = "fan:1 "; }), rules},
        {"All", ruleWith([](auto& r) { r.fan = "All"; }), rules},
        {"FAN:1", ruleWith([](auto& r) { r.fan = "FAN:1"; }), rules},
        {"sensor key of 48 bytes", ruleWith([](auto& r) { r.source = "sensor:" + std::string(48, 'k'); }), std::nullopt},
        {"sensor key of 49 bytes", ruleWith([](auto& r) { r.source = "sensor:" + std::string(49, 'k'); }), rules},
        {"sensor key of 48 bytes in 24 characters", ruleWith([](auto& r) {
             r.source = "sensor:";
             // This letter takes two bytes in UTF-8, so 24 of them make exactly the 48 bytes
             // allowed. The limit counts bytes, not characters.
             for (int i = 0; i < 24; ++i) r.source += "\u00E9";
         }),
         std::nullopt},
        {"empty sensor key", ruleWith([](auto& r) { r.source = "sensor:"; }), rules},
        {"aggregate in other case", ruleWith([](auto& r) { r.source = "HighestCPU"; }), rules},
        {"averageGPU", ruleWith([](auto& r) { r.source = "averageGPU"; }), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validationError(c.policy), c.error) << c.name;
}

TEST(FanPolicy, OneBadRuleAmongGoodOnesRefusesTheWholeList) {
    std::vector<FanCurveRule> rules(5, makeRule());
    // The bad rule has good ones on both sides, so looking at the first or the last rule would not
    // find it.
    rules[3].fan = "fan:8";
    EXPECT_EQ(validationError(rulesPolicy(rules)), "Invalid Ostrel rules");
}

TEST(FanPolicy, SystemConstantAndControlsFans) {
    // The constant has to hold a ramp time in the valid range although it drives no fans, because
    // validation checks the ramp in this mode too.
    EXPECT_EQ(FanPolicy::system, (FanPolicy{FanPolicyMode::system, 0, {}, 5}));
    EXPECT_FALSE(FanPolicy::system.controlsFans());
    EXPECT_TRUE(FanPolicy::fixed(50, 5).controlsFans());
    // An empty rules policy still counts as controlling fans although validate refuses it, so this
    // answer says nothing about validity.
    EXPECT_TRUE(rulesPolicy({}).controlsFans());
    // Any field of any rule makes a different policy.
    auto changed = rulesPolicy({makeRule()});
    changed.rules[0].inclusive = true;
    EXPECT_NE(changed, rulesPolicy({makeRule()}));
}

TEST(FanCurveRule, AppliesByExactText) {
    struct Case {
        const char* fan;
        std::int64_t id;
        bool applies;
    };
    // The whole text is compared with "fan:" and the plain number. A spelling such as fan:01 or
    // fan:+1 therefore applies to no fan with id 1, even though validation lets such forms
    // through. A common beginning is not enough either: fan:10 does not apply to fan 1, nor fan:1
    // to fan 10.
    const Case cases[] = {{"all", 5, true},     {"fan:1", 1, true},   {"fan:1", 0, false},
                          {"fan:01", 1, false}, {"fan:+1", 1, false}, {"fan:10", 1, false},
                          {"fan:1", 10, false}, {"All", 1, false},    {"fan:", 0, false}};
    for (const auto& c : cases) EXPECT_EQ(makeRule(c.fan).applies(c.id), c.applies) << c.fan << " " << c.id;
}

TEST(FanPolicyRequest, DecodesTheCurrentFormAndValidates) {
    // The id is in lower case here and in upper case in the expected rule, so the comparison also
    // shows that case does not matter in a UUID. The members "note" and "extra" are unknown and
    // must be skipped, one inside a rule and one at the top.
    const std::string body = R"({"engine":3,"policy":{"mode":"rules","percent":0,"rampSeconds":2.5,"rules":[
        {"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","fan":"fan:1","percentage":60,"source":"sensor:Tp01",
         "aboveCelsius":65.5,"inclusive":true,"note":"ignored"}]},"extra":[1,2]})";
    FanCurveRule expected{uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "fan:1", 60, "sensor:Tp01", 65.5, true};
    EXPECT_EQ(FanPolicyRequest::decode(body), (FanPolicy{FanPolicyMode::rules, 0, {expected}, 2.5}));
    // A newer engine number is read the same way.
    EXPECT_EQ(FanPolicyRequest::decode(
                  R"({"engine":4,"policy":{"mode":"fixed","percent":50,"rules":[],"rampSeconds":5}})"),
              FanPolicy::fixed(50, 5));
}

TEST(FanPolicyRequest, DecodeRefusals) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<std::string> error; // "json" for a decoding error
    };
    // The first body also holds a complete older form, which would give a fixed policy of 50
    // percent, so its error proves that the values of a current policy are final. In the second,
    // engine 2 leads to the older form, and the missing percentages fail there. Keys of the older
    // form must be integers, so "1.0" is refused as well as "one". The last body has the right
    // form, but its highest percentage, 150, fails the validation.
    const Case cases[] = {
        {"invalid current policy is not retried as the older form",
         R"({"engine":3,"policy":{"mode":"fixed","percent":0,"rules":[],"rampSeconds":5},"percentages":{"0":50},"rampSeconds":5})",
         "Invalid fan percentage"},
        {"engine 2 is read as the older form",
         R"({"engine":2,"policy":{"mode":"fixed","percent":50,"rules":[],"rampSeconds":5}})", "json"},
        {"unknown mode", R"({"engine":3,"policy":{"mode":"auto","percent":50,"rules":[],"rampSeconds":5}})", "json"},
        {"null required member", R"({"engine":3,"policy":{"mode":"fixed","percent":null,"rules":[],"rampSeconds":5}})",
         "json"},
        {"fractional percent", R"({"engine":3,"policy":{"mode":"fixed","percent":50.5,"rules":[],"rampSeconds":5}})",
         "json"},
        {"rule id that is no UUID",
         R"({"engine":3,"policy":{"mode":"rules","percent":0,"rampSeconds":5,"rules":[{"id":"x","fan":"all","percentage":5,"source":"highest","aboveCelsius":50,"inclusive":true}]}})",
         "json"},
        {"broken JSON", R"({"engine":3,)", "json"},
        {"not an object", "[]", "json"},
        {"empty body", "", "json"},
        {"older form with a key that is no integer", R"({"percentages":{"one":50},"rampSeconds":5})", "json"},
        {"older form with a fractional key", R"({"percentages":{"1.0":50},"rampSeconds":5})", "json"},
        {"older form with a fractional value", R"({"percentages":{"1":50.5},"rampSeconds":5})", "json"},
        {"older form without ramp", R"({"percentages":{"1":50}})", "json"},
        {"older form with a bad optional", R"({"percentages":{"1":50},"rampSeconds":5,"systemProtection":1})", "json"},
        {"older form over 100", R"({"percentages":{"0":30,"1":150},"rampSeconds":5})", "Invalid fan percentage"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.body), c.error) << c.name;
}

TEST(FanPolicyRequest, OlderFormBecomesAFixedOrSystemPolicy) {
    struct Case {
        const char* body;
        FanPolicy expected;
    };
    // The highest percentage is used for all fans, so 30 and 80 give 80, whatever integer the keys
    // hold. The ramp time is brought into the range of 1 to 120 seconds: 0 becomes 1 and 1e9
    // becomes 120, while 7.5 stays. When no percentage is above 0, or there are none, the result
    // is the system constant with its own ramp of 5, and the sent ramp is dropped.
    const Case cases[] = {
        {R"({"percentages":{"0":30,"1":80},"rampSeconds":0})", FanPolicy::fixed(80, 1)},
        {R"({"percentages":{"+1":40,"-3":20},"rampSeconds":1e9,"systemProtection":null,"thermalSources":["a"]})",
         FanPolicy::fixed(40, 120)},
        {R"({"percentages":{"0":100},"rampSeconds":7.5,"systemProtection":true})", FanPolicy::fixed(100, 7.5)},
        {R"({"percentages":{"0":0,"1":-5},"rampSeconds":0})", FanPolicy::system},
        {R"({"percentages":{},"rampSeconds":60})", FanPolicy::system},
        // An engine below 3 sends the body to the older form even when the policy is fine.
        {R"({"engine":2,"policy":{"mode":"fixed","percent":10,"rules":[],"rampSeconds":5},"percentages":{"2":20},"rampSeconds":5})",
         FanPolicy::fixed(20, 5)},
    };
    for (const auto& c : cases) {
        auto policy = FanPolicyRequest::decode(c.body);
        EXPECT_EQ(policy, c.expected) << c.body;
        // What the older form yields is a valid policy that the current form carries unchanged.
        EXPECT_EQ(FanPolicyRequest::decode(FanPolicyRequest(policy).encode()), policy) << c.body;
    }
}

TEST(FanPolicyRequest, RoundTripKeepsEveryFieldAndDropsExtras) {
    // The first rule differs from the defaults in every argument and the second keeps them, so a
    // field that is lost or mixed up between the two rules shows in the comparison.
    auto policy = rulesPolicy({makeRule("fan:2", 70, "averageGPU", 61.25, true), makeRule()});
    // Gives the second rule an id of its own, since makeRule would repeat the first one.
    policy.rules[1].id = uuid("00000000-0000-0000-0000-0000000000AB");
    FanPolicyRequest request(policy);
    // A new request carries this number by itself. It is what makes decode choose the current form
    // when the request is read back.
    EXPECT_EQ(request.engine, 3);

    auto document = request.toJson();
    // Unknown members go in at the top and inside a rule, and the document then passes through
    // text so that fromJson sees what a reader would receive.
    document["unknown"] = "x";
    document["policy"]["rules"][0]["extra"] = 1;
    auto decoded = FanPolicyRequest::fromJson(json::parse(json::dump(document)));
    EXPECT_EQ(decoded, request);
    // Writing the decoded request again gives the original document, so the extra members were
    // dropped and not carried along.
    EXPECT_EQ(decoded.toJson(), request.toJson());
    EXPECT_EQ(FanPolicyRequest::decode(request.encode()), policy);

    auto written = json::parse(FanPolicyRequest(FanPolicy::fixed(50, 5)).encode());
    EXPECT_EQ(written, json::parse(R"({"engine":3,"policy":{"mode":"fixed","percent":50,"rules":[],"rampSeconds":5}})"));
    // An empty list of rules is written as an empty array and not left out.
    EXPECT_EQ(written["policy"]["rules"].size(), 0u);
    // The second rule is still in second place, and its id is written in upper case with dashes.
    EXPECT_EQ(json::parse(request.encode())["policy"]["rules"][1]["id"], "00000000-0000-0000-0000-0000000000AB");
}
