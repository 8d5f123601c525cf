/*
 * Pins down the telemetry value types: raw names of groups and qualities, how long a cached
 * temperature may be shown, which keys count as unmapped, experimental or diagnostic, and how fans
 * and snapshots are summed up. The second half takes readings, fans and snapshots through JSON and
 * checks that bad members and dates make decoding throw. Readings come from a shared builder that
 * stamps a fixed whole-second date, so an expected age is simply the offset given to at().
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "FanCore/Telemetry.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::at;
using testing::baseDate;
using testing::reading;

TEST(SensorGroupTest, RawValuesRoundTripAndRejectOthers) {
    for (auto group : sensorGroupAllCases) EXPECT_EQ(sensorGroupFromRaw(rawValue(group)), group);
    EXPECT_EQ(title(SensorGroup::other), "Другие датчики");
    EXPECT_EQ(symbol(SensorGroup::gpu), "rectangle.3.group");
    EXPECT_FALSE(sensorGroupFromRaw("fan"));
    EXPECT_FALSE(sensorGroupFromRaw("CPU"));
    EXPECT_EQ(readingQualityFromRaw("cached"), ReadingQuality::cached);
    EXPECT_FALSE(readingQualityFromRaw("Valid"));
}

TEST(SensorReadingTest, DisplayCelsiusHoldsCachedValueTenSecondsAtMost) {
    auto held = reading("Tp01", SensorGroup::cpu, 55.0, ReadingQuality::cached);
    EXPECT_EQ(held.displayCelsius(at(10.0)), 55.0);
    EXPECT_EQ(held.displayCelsius(at(0.0)), 55.0);
    EXPECT_FALSE(held.displayCelsius(at(10.5)));
    // A reading dated after the moment asked about is refused too: the age must lie between 0 and
    // 10 seconds, both included.
    EXPECT_FALSE(held.displayCelsius(at(-1.0)));
    held.celsius.reset();
    EXPECT_FALSE(held.displayCelsius(at(1.0)));

    const auto valid = reading("Tp01", SensorGroup::cpu, 40.0);
    EXPECT_EQ(valid.displayCelsius(at(100000.0)), 40.0);
    EXPECT_FALSE(reading("Tp01", SensorGroup::cpu, 40.0, ReadingQuality::invalid).displayCelsius(at(0)));
}

TEST(SensorReadingTest, UnmappedExperimentalAndDiagnosticKeys) {
    struct Case {
        std::string key, name;
        bool unmapped, experimental, diagnostic;
    };
    // The two Tx9Q rows differ in name alone: "Датчик" followed by the full key marks the sensor
    // as unmapped, a different name does not. The registry suffix after the battery gauge key
    // needs its closing bracket but may be empty inside, and a longer word such as battery2 does
    // not match.
    const Case cases[] = {
        {"Tp0A", "Tp0A · CPU thermal channel", true, true, false},
        {"TB0T", "Battery", false, false, false},
        {"Tx9Q", "Датчик Tx9Q", true, false, false},
        {"HID:foo", "Датчик HID:foo", true, false, false},
        {"Tx9Q", "Датчик Tx9", false, false, false},
        {"HID:gas gauge battery", "Battery (HID gas gauge)", false, false, true},
        {"HID:gas gauge battery [registry:42]", "x", false, false, true},
        {"HID:gas gauge battery [registry:]", "x", false, false, true},
        {"HID:gas gauge battery [registry:42", "x", false, false, false},
        {"HID:gas gauge battery2", "x", false, false, false},
    };
    for (const auto& c : cases) {
        auto r = reading(c.key, SensorGroup::other, std::nullopt, ReadingQuality::unavailable, c.name);
        EXPECT_EQ(r.isUnmapped(), c.unmapped) << c.key << " / " << c.name;
        EXPECT_EQ(r.isExperimentalThermal(), c.experimental) << c.key;
        EXPECT_EQ(r.isDiagnosticOnly(), c.diagnostic) << c.key;
    }
}

TEST(FanReadingTest, SpeedFractionAndModeTitle) {
    auto fan = [](std::optional<double> actual, std::optional<double> maximum) {
        return FanReading{0, "Fan 1", actual, std::nullopt, std::nullopt, maximum, std::nullopt};
    };
    EXPECT_EQ(fan(300, 600).speedFraction(), 0.5);
    // 900 / 600 would be 1.5; the fraction is capped at 1.
    EXPECT_EQ(fan(900, 600).speedFraction(), 1.0);
    EXPECT_EQ(fan(0, 600).speedFraction(), 0.0);
    // With a zero maximum there is nothing to divide by, so the result is empty rather than
    // infinite. Negative and non-finite speeds are refused as well.
    EXPECT_FALSE(fan(300, 0).speedFraction());
    EXPECT_FALSE(fan(-1, 600).speedFraction());
    EXPECT_FALSE(fan(std::numeric_limits<double>::infinity(), 600).speedFraction());
    EXPECT_FALSE(fan(300, std::nullopt).speedFraction());

    FanReading f;
    EXPECT_EQ(f.modeTitle(), "Режим не прочитан");
    // Modes 0 and 3 share one title; 2 and -1 have none of their own and are shown as numbers.
    for (int mode : {0, 3}) {
        f.modeRaw = mode;
        EXPECT_EQ(f.modeTitle(), "Система");
    }
    f.modeRaw = 1;
    EXPECT_EQ(f.modeTitle(), "Ручное управление");
    f.modeRaw = 2;
    EXPECT_EQ(f.modeTitle(), "Режим 2");
    f.modeRaw = -1;
    EXPECT_EQ(f.modeTitle(), "Режим -1");
}

TEST(TelemetrySnapshotTest, HottestCountsValidReadingsOnly) {
    TelemetrySnapshot s;
    // The hottest GPU value is 52.5, not the cached 70; the CPU has a cached reading alone and so
    // gives no value.
    s.sensors = {reading("Tg05", SensorGroup::gpu, 70.0, ReadingQuality::cached), reading("Tg0D", SensorGroup::gpu, 40.0),
                 reading("Tg0L", SensorGroup::gpu, 52.5),
                 reading("Tp01", SensorGroup::cpu, 90.0, ReadingQuality::cached)};
    EXPECT_EQ(s.hottest(SensorGroup::gpu), 52.5);
    EXPECT_FALSE(s.hottest(SensorGroup::cpu));
    EXPECT_EQ(s.validSensorCount(), 2);
}

TEST(TelemetrySnapshotTest, FailedPlaceholderEncodesWithoutOptionalMembers) {
    const auto s = TelemetrySnapshot::failed("Mac14,5", "Сбой");
    EXPECT_EQ(s.validSensorCount(), 0);
    for (auto group : sensorGroupAllCases) EXPECT_FALSE(s.hottest(group));
    const auto json = s.toJson();
    for (const char* member : {"storageModel", "providerIssues", "fanCountReported"})
        EXPECT_FALSE(json.contains(member)) << member;
    EXPECT_EQ(json.at("error"), "Сбой");
}

TEST(TelemetryJsonTest, ReadingWithoutOptionalsHasSixMembersAndRoundTrips) {
    auto r = reading("TB0T", SensorGroup::battery, std::nullopt, ReadingQuality::unavailable, "Battery");
    for (auto form : {DateForm::referenceSeconds, DateForm::iso8601}) {
        const auto json = r.toJson(form);
        // celsius, dataType, rawCelsius and error are unset here and add no member, not even a
        // null, which leaves six.
        EXPECT_EQ(json.size(), 6u);
        EXPECT_EQ(SensorReading::fromJson(json, form), r);
    }
    // 1,800,000,000 seconds after 1970-01-01 UTC.
    EXPECT_EQ(r.toJson(DateForm::iso8601).at("sampledAt"), "2027-01-15T08:00:00Z");
}

TEST(TelemetryJsonTest, SnapshotRoundTripsWithEveryMember) {
    TelemetrySnapshot s;
    s.sampledAt = baseDate();
    s.model = "Mac14,5";
    auto r = reading("Tp01", SensorGroup::cpu, 48.25);
    r.dataType = "flt ";
    r.rawCelsius = 48.25;
    r.error = "e";
    s.sensors = {r};
    s.fans = {FanReading{1, "Right Side", 1200, 1300, 1000, 5000, 3}};
    s.error = "x";
    s.scanIssueCount = 2;
    s.sampleDurationMS = 1.5;
    s.storageModel = "APPLE SSD AP1024Z";
    s.providerIssues = std::vector<std::string>{"issue"};
    s.fanCountReported = 1;
    // Goes through text, not just the JSON object, so number and string formatting must keep the
    // values too. The date is a whole second, which both forms can hold.
    for (auto form : {DateForm::referenceSeconds, DateForm::iso8601})
        EXPECT_EQ(TelemetrySnapshot::fromJson(json::parse(json::dump(s.toJson(form))), form), s);
}

TEST(TelemetryJsonTest, DecodingFailsWholeOnBadMembers) {
    const auto good = reading("TB0T", SensorGroup::battery, 30.0).toJson();
    // Each copy differs from a decodable object in one member, so a throw can be pinned to that
    // member.
    auto mutate = [&](auto change) {
        auto copy = good;
        change(copy);
        return copy;
    };
    const json::Json bad[] = {
        mutate([](json::Json& j) { j["group"] = "fan"; }),
        mutate([](json::Json& j) { j["quality"] = "stale"; }),
        mutate([](json::Json& j) { j.erase("mapping"); }),
        mutate([](json::Json& j) { j["celsius"] = "30"; }),
        mutate([](json::Json& j) { j["sampledAt"] = "yesterday"; }),
        mutate([](json::Json& j) { j["key"] = nullptr; }),
    };
    for (const auto& j : bad) EXPECT_THROW(SensorReading::fromJson(j), json::JsonDecodeError) << j.dump();

    // For an optional member null means absent, and unknown members are ignored; the null key
    // above is refused because a key is required.
    auto nulls = good;
    nulls["celsius"] = nullptr;
    nulls["unknownMember"] = 1;
    EXPECT_FALSE(SensorReading::fromJson(nulls).celsius);

    EXPECT_THROW(FanReading::fromJson(json::parse(R"({"id":1.5,"name":"Fan 1"})")), json::JsonDecodeError);
    // The required members are here except sampleDurationMS, so that one omission fails the whole
    // decode.
    EXPECT_THROW(TelemetrySnapshot::fromJson(
                     json::parse(R"({"sampledAt":0,"model":"m","sensors":[],"fans":[],"scanIssueCount":0})")),
                 json::JsonDecodeError);
}

TEST(TelemetryJsonTest, IsoDatesAcceptOffsetsAndFractions) {
    using json::decodeDate;
    const auto utc = decodeDate("2027-01-15T08:00:00Z", "d", DateForm::iso8601);
    EXPECT_EQ(utc, baseDate());
    EXPECT_EQ(decodeDate("2027-01-15T10:00:00+02:00", "d", DateForm::iso8601), baseDate());
    EXPECT_NEAR(secondsBetween(baseDate(), decodeDate("2027-01-15T08:00:00.5Z", "d", DateForm::iso8601)), 0.5, 1e-6);
    // Parsing is strict: the T separator, a real month in two digits, a zone of exact length and
    // at least one digit after the dot are required.
    for (const char* text : {"2027-01-15 08:00:00Z", "2027-13-15T08:00:00Z", "2027-01-15T08:00:00", "",
                             "2027- 1-15T08:00:00Z", "2027-01-15T08:00:00+2:000", "2027-01-15T08:00:00.Z"})
        EXPECT_THROW(decodeDate(text, "d", DateForm::iso8601), json::JsonDecodeError) << text;
    // The JSON type must fit the form: a number is refused for ISO dates and a string for
    // reference seconds.
    EXPECT_THROW(decodeDate(json::Json(1.0), "d", DateForm::iso8601), json::JsonDecodeError);
    EXPECT_THROW(decodeDate(json::Json("1"), "d", DateForm::referenceSeconds), json::JsonDecodeError);
}

// The date type holds 1677-09-21 to 2262-04-11; a date beyond is refused, not moved to the edge.
TEST(TelemetryJsonTest, DatesBeyondTheDateTypeAreRefused) {
    using json::decodeDate;
    const auto iso = [](const char* text) { return decodeDate(json::Json(text), "d", DateForm::iso8601); };
    const auto seconds = [](double value) { return decodeDate(json::Json(value), "d", DateForm::referenceSeconds); };
    // 9223286400 is 106751 days of 86400 s, the last midnight the type can hold; the next day's
    // midnight is past its end.
    EXPECT_EQ(secondsBetween(Date(), iso("2262-04-11T00:00:00Z")), 9223286400.0);
    EXPECT_EQ(secondsBetween(Date(), iso("1677-09-22T00:00:00Z")), -9223286400.0);
    EXPECT_NO_THROW(seconds(7e9));
    for (const char* text :
         {"2262-04-12T00:00:00Z", "1677-09-20T00:00:00Z", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"})
        EXPECT_THROW(iso(text), json::JsonDecodeError) << text;
    // 9e9 seconds would still fit if counted from Date(), so its refusal shows that the limit
    // applies to the shifted date: reference seconds count from a later instant.
    for (double value : {9e9, -1.03e10, 1e11, -1e11, 1e300}) EXPECT_THROW(seconds(value), json::JsonDecodeError) << value;

    // Arithmetic near the edge stops there instead of wrapping round.
    EXPECT_EQ(addingSeconds(Date::min() + std::chrono::seconds(1), -3600), Date::min());
    EXPECT_EQ(addingSeconds(Date::max(), 1e300), Date::max());
    EXPECT_EQ(addingSeconds(baseDate(), 0.5), baseDate() + std::chrono::milliseconds(500));
}

} // namespace
} // namespace ostrel
