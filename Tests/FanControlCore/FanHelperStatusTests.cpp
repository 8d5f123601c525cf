/*
 * Checks the status document of the fan helper: which fans count as valid, when control counts as
 * external, the diagnostic sentence, and the JSON that carries the status. The JSON tests write a
 * status with encode and read it back with decode. Decoding looks at the form of the members and
 * not at whether a fan's values make sense, which is the business of ControlledFan::valid. Text
 * and numbers are treated differently on the way out: text that is not UTF-8 is repaired, while a
 * number that is not finite makes encode throw.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "Tests/FanControlCore/FanControlTestValues.hpp"

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Mode 3 is valid but does not count as manual, which the external control cases rely on when they
// put this fan beside one in mode 1.
ControlledFan goodFan() { return {0, 1200, 6000, 2000, 2000, 3, std::nullopt}; }

// A JsonDecodeError counts as a refusal. An exception of another type is not caught here and fails
// the calling test.
bool decodes(const std::string& body) {
    try {
        FanHelperStatus::decode(body);
        return true;
    } catch (const json::JsonDecodeError&) {
        return false;
    }
}

// Starts with a space because it is appended to the sentence about the current reading.
const char* const kProtectionSentence =
    " Thermal protection runs the fans at Max from 95\u00B0C until every CPU/GPU sensor is below 85\u00B0C.";

} // namespace

TEST(ControlledFan, Validity) {
    // Changes a fresh good fan for each call, so no case affects another and a refusal comes from
    // the values named in its row.
    auto with = [](auto change) {
        auto fan = goodFan();
        change(fan);
        return fan;
    };
    // The id, the minimum, the maximum and both speeds sit on their limits at the same time, which
    // shows that these limits are inclusive.
    const ControlledFan widest{7, 0, 16383, 1.25 * 16383, 1.25 * 16383, 3, std::nullopt};
    struct Case {
        const char* name;
        ControlledFan fan;
        bool valid;
    };
    // The limit for the speeds follows the fan's own maximum: 1.25 * 6000 = 7500, so 7500.5 is
    // refused. A control minimum must lie between a quarter of the maximum and the reported
    // minimum: with 6000 and 2000, 1500 passes while 1499.9 and 2000.1 do not. Standing still is
    // valid, so a speed of 0 passes.
    const std::vector<Case> cases = {
        {"ordinary", goodFan(), true},
        {"widest range", widest, true},
        {"maximum 16383.5", with([](auto& f) { f.maximum = 16383.5; }), false},
        {"minimum equals maximum", with([](auto& f) { f.minimum = 6000; }), false},
        {"negative minimum", with([](auto& f) { f.minimum = -1; }), false},
        {"id 8", with([](auto& f) { f.id = 8; }), false},
        {"id -1", with([](auto& f) { f.id = -1; }), false},
        {"mode 1", with([](auto& f) { f.mode = 1; }), true},
        {"mode 0", with([](auto& f) { f.mode = 0; }), true},
        {"mode 2", with([](auto& f) { f.mode = 2; }), false},
        {"actual 0", with([](auto& f) { f.actual = 0; }), true},
        {"actual below 0", with([](auto& f) { f.actual = -0.001; }), false},
        {"actual above 1.25 maximum", with([](auto& f) { f.actual = 7500.5; }), false},
        {"target 0", with([](auto& f) { f.target = 0; }), true},
        {"target below 0", with([](auto& f) { f.target = -0.001; }), false},
        {"target above 1.25 maximum", with([](auto& f) { f.target = 7500.5; }), false},
        {"actual NaN", with([](auto& f) { f.actual = kNaN; }), false},
        {"maximum infinite", with([](auto& f) { f.maximum = kInfinity; }), false},
        {"control minimum at a quarter", with([](auto& f) { f.minimum = 2000, f.controlMinimum = 1500; }), true},
        {"control minimum below a quarter", with([](auto& f) { f.minimum = 2000, f.controlMinimum = 1499.9; }), false},
        {"control minimum above minimum", with([](auto& f) { f.minimum = 2000, f.controlMinimum = 2000.1; }), false},
        {"control minimum NaN", with([](auto& f) { f.controlMinimum = kNaN; }), false},
        {"control minimum infinite", with([](auto& f) { f.controlMinimum = kInfinity; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fan.valid(), c.valid) << c.name;
}

TEST(ControlledFan, VerifiedFloor) {
    ControlledFan fan{1, 2317, 6800, 2317, 2317, 0, std::nullopt};
    // Without a control minimum the reported minimum is the floor.
    EXPECT_EQ(fan.allowedMinimum(), 2317);
    // The verified value is exactly a quarter of the maximum, 6800 / 4 = 1700, and so the lowest
    // that valid() accepts. That is why 1699.9 fails below.
    fan.controlMinimum = VerifiedFanMinimum::controlMinimum("Mac14,5", 2, 2317, 6800);
    EXPECT_EQ(fan.controlMinimum, 1700);
    EXPECT_EQ(fan.allowedMinimum(), 1700);
    EXPECT_TRUE(fan.valid());
    fan.controlMinimum = 1699.9;
    EXPECT_FALSE(fan.valid());
    // Fails on the other side: a control minimum may lower the reported 2317 but not raise it.
    fan.controlMinimum = 2400;
    EXPECT_FALSE(fan.valid());

    struct Case {
        const char* model;
        std::int64_t fans;
        double minimum, maximum;
    };
    // Each row differs in one value from the accepted combination of Mac14,5, 2 fans, 2317 and
    // 6800. The match is exact, down to the case of the model name and a single rpm, and a near
    // miss gives no control minimum.
    const Case refused[] = {{"mac14,5", 2, 2317, 6800}, {"Mac14,6", 2, 2317, 6800}, {"Mac14,5", 1, 2317, 6800},
                            {"Mac14,5", 3, 2317, 6800}, {"Mac14,5", 2, 2318, 6800}, {"Mac14,5", 2, 2317, 6799}};
    for (const auto& c : refused)
        EXPECT_FALSE(VerifiedFanMinimum::controlMinimum(c.model, c.fans, c.minimum, c.maximum))
            << c.model << " " << c.fans << " " << c.minimum << " " << c.maximum;
}

TEST(FanHelperStatus, ExternallyControlled) {
    auto manualFan = goodFan();
    manualFan.mode = 1;
    struct Case {
        const char* name;
        std::optional<std::int64_t> engine;
        bool controlling;
        std::vector<ControlledFan> fans;
        std::optional<std::string> externalController;
        bool expected;
    };
    // A named controller decides the matter, even when the name is empty and the helper reports an
    // engine and controls fans itself. Without a name it takes a fan in manual mode, no reported
    // engine and a helper that is not controlling. One manual fan among others is enough.
    const std::vector<Case> cases = {
        {"no engine, manual fan", std::nullopt, false, {goodFan(), manualFan}, std::nullopt, true},
        {"engine reported", 3, false, {manualFan}, std::nullopt, false},
        {"engine reported but named", 3, true, {}, "", true},
        {"controlling itself", std::nullopt, true, {manualFan}, std::nullopt, false},
        {"no manual fan", std::nullopt, false, {goodFan()}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        FanHelperStatus status(true, c.controlling, false, "", c.fans);
        status.engine = c.engine;
        status.externalController = c.externalController;
        EXPECT_EQ(status.externallyControlled(), c.expected) << c.name;
    }
}

std::string printed(double value) {
    // The largest double has 309 digits before the point. With the sign, the point, one decimal
    // and the terminator that makes 313 characters, so the buffer holds every finite value.
    char text[400];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

TEST(ThermalProtectionObservation, DiagnosticText) {
    struct Case {
        std::optional<double> celsius;
        std::optional<std::string> key;
        std::string first;
    };
    const std::string none = "No CPU or GPU temperature is available right now; macOS controls the fans.";
    // This table has to be built before the locale is changed below, because printed() uses
    // snprintf and would then write a decimal comma into the expected text. One decimal is
    // rounded, so 99.96 becomes 100.0. A temperature without a key, or a key without a
    // temperature, counts as no reading.
    const Case cases[] = {
        {72.34, "TC0P", "Hottest CPU/GPU sensor: TC0P 72.3\u00B0C."},
        {80, "Tg0f", "Hottest CPU/GPU sensor: Tg0f 80.0\u00B0C."},
        {99.96, "Tp01", "Hottest CPU/GPU sensor: Tp01 100.0\u00B0C."},
        {1e100, "Tp01", "Hottest CPU/GPU sensor: Tp01 " + printed(1e100) + "\u00B0C."},
        {-1.7976931348623157e308, "Tp01",
         "Hottest CPU/GPU sensor: Tp01 " + printed(-1.7976931348623157e308) + "\u00B0C."},
        {std::nullopt, "TC0P", none},
        {72.3, std::nullopt, none},
    };
    // A decimal comma in the process locale must not reach the text.
    const bool commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    for (const auto& c : cases) {
        ThermalProtectionObservation observation{{}, c.celsius, c.key, {}, "fixed"};
        // The protection sentence follows in both outcomes, with or without a reading.
        EXPECT_EQ(observation.diagnosticText(), c.first + kProtectionSentence);
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow. Where
    // de_DE.UTF-8 is not installed, setlocale changed nothing and the cases ran under the previous
    // locale.
    if (commaLocale) std::setlocale(LC_NUMERIC, "C");
}

TEST(FanHelperStatus, ConstructorDefaultsEncodeOnlyTheRequiredMembers) {
    auto written = json::parse(FanHelperStatus(true, false, false, "Ready", {}).encode());
    // Both sides are parsed before they are compared, so the order of members plays no part.
    // Optional members that are not set must be missing altogether, since a null would make the
    // documents differ.
    EXPECT_EQ(written, json::parse(R"({"protocolVersion":2,"supported":true,"controlling":false,
                                       "safetyBoost":false,"message":"Ready","fans":[]})"));
    auto withError = json::parse(FanHelperStatus(false, false, true, "", {}, "Invalid fan percentage").encode());
    EXPECT_EQ(withError["commandError"], "Invalid fan percentage");
    // The six required members and commandError.
    EXPECT_EQ(withError.size(), 7u);
}

TEST(FanHelperStatus, FullDocumentRoundTrips) {
    FanHelperStatus status(true, true, false, "Fans \u00B7 Max", {goodFan(), {1, 2317, 6800, 3000.5, 3100, 1, 1700}},
                           "Refused");
    status.engine = 3;
    status.helperBuild = "1042";
    // An optional that holds false has to come back as false and not as absent, which is why
    // several of these flags are set to false.
    status.updateMaximumPinned = false;
    status.startupCoolingRetained = true;
    status.thermalObservation =
        ThermalProtectionObservation{{787654321.125}, 91.5, "TC0P", {{"TC0P", 91.5}, {"TG0P", 70}}, "protection"};
    status.thermalSources = std::vector<std::string>{"TC0P", "TG0P"};
    status.fanCountReported = 2;
    status.policy = FanPolicy::fixed(55, 12.5);
    status.reason = "protection";
    status.externalController = "Other";
    status.temperatureUnknown = false;
    status.sleeping = false;

    const auto bytes = status.encode();
    // The document stays on a single line.
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_EQ(FanHelperStatus::decode(bytes), status);
    // Encoding the decoded status must give the same bytes, which also catches a member that the
    // comparison above would overlook.
    EXPECT_EQ(FanHelperStatus::decode(bytes).encode(), bytes);
}

TEST(FanHelperStatus, DatesAreSecondsSince2001) {
    FanHelperStatus status(true, true, false, "", {});
    status.thermalObservation = ThermalProtectionObservation{{0}, std::nullopt, std::nullopt, {}, "system"};
    auto written = json::parse(status.encode());
    // The date is written as a plain number, with 0 as the start of 2001. The missing hottest key
    // is left out and not written as null.
    EXPECT_EQ(written["thermalObservation"]["sampledAt"], 0);
    EXPECT_FALSE(written["thermalObservation"].contains("hottestKey"));

    auto now = ReferenceDate::now();
    // The 25 years from 2001 to 2026 contain six leap days, so 9131 * 86400 = 788918400. The test
    // needs a machine whose clock is set later than that.
    EXPECT_GT(now.secondsSinceReferenceDate, 788918400.0); // after 2026-01-01
    status.thermalObservation->sampledAt = now;
    // The current time has a fraction of a second, so equality here means that the written digits
    // restore exactly the same double.
    EXPECT_EQ(FanHelperStatus::decode(status.encode()).thermalObservation->sampledAt, now);
}

TEST(FanHelperStatus, TextsThatAreNotUTF8AreRepairedNotDropped) {
    // Neither 0xFF nor 0xC0 can occur in UTF-8. Each of them becomes its own replacement
    // character, so two bad bytes give two of them.
    FanHelperStatus status(true, false, false, "System control", {}, std::string("Invalid request \xFF\xC0 body"));
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the 0 would become part of the escape.
    const std::string key("T\xFF"
                          "0P");
    status.thermalObservation = ThermalProtectionObservation{{0}, 50, key, {{key, 50}}, "system"};
    status.thermalSources = std::vector<std::string>{key};
    const auto decoded = FanHelperStatus::decode(status.encode());
    EXPECT_EQ(decoded.commandError, "Invalid request \uFFFD\uFFFD body");
    EXPECT_EQ(decoded.thermalObservation->hottestKey, "T\uFFFD0P");
    // Keys of the readings are repaired like hottestKey, so the hottest sensor can still be looked
    // up in them after decoding.
    EXPECT_EQ(decoded.thermalObservation->validReadings.count("T\uFFFD0P"), 1u);
    EXPECT_EQ(decoded.thermalSources->front(), "T\uFFFD0P");
}

TEST(FanHelperStatus, NumbersThatAreNotFiniteCannotBeEncoded) {
    auto fan = goodFan();
    fan.actual = kNaN;
    // JSON has no way to write NaN or infinity. One such speed makes the whole status fail, so no
    // document is produced without it.
    EXPECT_THROW(FanHelperStatus(true, true, false, "", {fan}).encode(), json::JsonEncodeError);
    FanHelperStatus status(true, true, false, "", {});
    status.thermalObservation = ThermalProtectionObservation{{0}, kInfinity, "TC0P", {}, "system"};
    EXPECT_THROW(status.encode(), json::JsonEncodeError);
}

TEST(FanHelperStatus, DecodingChecksFormOnly) {
    // Breaks several rules of valid(), among them the id above 7, the equal minimum and maximum
    // and mode 2, but has the right members with the right types.
    const std::string fan = R"({"id":9,"minimum":0,"maximum":0,"actual":0,"target":0,"mode":2})";
    auto base = [&](const std::string& extra) {
        // The extra text goes in after the last member, so it has to bring its own leading comma.
        return R"({"protocolVersion":1,"supported":true,"controlling":false,"safetyBoost":false,"message":"m","fans":[)" +
               fan + "]" + extra + "}";
    };
    struct Case {
        const char* name;
        std::string body;
        bool decodes;
    };
    // A required member that is missing or null is refused, while a null optional is read as
    // absent and an unknown member is skipped. Types have to fit: 2.5 is no integer and 1 is no
    // bool. Optional objects are checked just as strictly, so a bad policy or observation refuses
    // the whole status instead of being dropped.
    const std::vector<Case> cases = {
        {"any version, invalid fan", base(""), true},
        {"null optional", base(R"(,"commandError":null,"policy":null)"), true},
        {"unknown members", base(R"(,"future":{"x":[1]},"engine":3)"), true},
        {"empty fans",
         R"({"protocolVersion":2,"supported":true,"controlling":false,"safetyBoost":false,"message":"","fans":[]})",
         true},
        {"no fans", R"({"protocolVersion":2,"supported":true,"controlling":false,"safetyBoost":false,"message":""})",
         false},
        {"null message",
         R"({"protocolVersion":2,"supported":true,"controlling":false,"safetyBoost":false,"message":null,"fans":[]})",
         false},
        {"fractional version",
         R"({"protocolVersion":2.5,"supported":true,"controlling":false,"safetyBoost":false,"message":"","fans":[]})",
         false},
        {"bool as number", base(R"(,"sleeping":1)"), false},
        {"bad fan", base(R"(,"fans":[{"id":0}])"), false},
        {"bad policy", base(R"(,"policy":{"mode":"fixed"})"), false},
        {"policy with unknown mode", base(R"(,"policy":{"mode":"turbo","percent":1,"rules":[],"rampSeconds":5})"), false},
        {"bad observation", base(R"(,"thermalObservation":{"sampledAt":"now","validReadings":{},"reason":""})"), false},
        {"reading that is no number",
         base(R"(,"thermalObservation":{"sampledAt":1,"validReadings":{"TC0P":"hot"},"reason":""})"), false},
        {"not an object", "[]", false},
        {"broken JSON", R"({"protocolVersion":2,)", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodes(c.body), c.decodes) << c.name;

    auto decoded = FanHelperStatus::decode(base(R"(,"commandError":null,"engine":3)"));
    EXPECT_FALSE(decoded.commandError);
    EXPECT_EQ(decoded.protocolVersion, 1);
    EXPECT_EQ(decoded.engine, 3);
    // The fan came through decoding although it is invalid, so code that receives a status cannot
    // take the validity of its fans for granted.
    EXPECT_FALSE(decoded.fans.at(0).valid());
}
