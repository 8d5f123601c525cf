/*
 * Exercises how one raw temperature becomes a reading of valid, cached, invalid or unavailable
 * quality, and how readings are then joined into a snapshot. The resolver remembers the last valid
 * value of certain keys and gives it back for up to ten seconds when the sensor answers with an
 * idle placeholder, so the order and times of the calls in a test matter. The last tests cover the
 * policy that decides when a snapshot carries an error and which fan counts are accepted.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "FanCore/TemperatureResolver.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::at;
using testing::reading;

const std::optional<std::string> flt = std::string("flt ");
const double inactive67 = static_cast<double>(6.7f);

// Shortcut whose defaults, a Mac14,5 with an M2 Max and type "flt ", meet the conditions for
// recognising placeholders; a test overrides what it varies.
SensorReading resolve(TemperatureResolver& r, const std::string& key, std::optional<double> value, double when,
                      const std::optional<std::string>& type = flt, const std::optional<std::string>& error = {},
                      const std::string& model = "Mac14,5", const std::string& chip = "Apple M2 Max") {
    return r.resolve(key, model, chip, value, type, error, at(when), nullptr);
}

TEST(TemperatureResolverTest, ClassifiesPlainValues) {
    TemperatureResolver r;
    struct Case {
        std::optional<double> value;
        ReadingQuality quality;
        bool hasRaw;
    };
    // 150 is still valid, while zero and -1 are invalid. NaN also loses its raw value, and a
    // missing value is unavailable, not invalid.
    const Case cases[] = {{150.0, ReadingQuality::valid, true},
                          {150.0001, ReadingQuality::invalid, true},
                          {0.0, ReadingQuality::invalid, true},
                          {-1.0, ReadingQuality::invalid, true},
                          {std::nan(""), ReadingQuality::invalid, false},
                          {std::nullopt, ReadingQuality::unavailable, false}};
    for (const auto& c : cases) {
        const auto out = resolve(r, "TB0T", c.value, 0);
        EXPECT_EQ(out.quality, c.quality);
        EXPECT_EQ(out.rawCelsius.has_value(), c.hasRaw);
        EXPECT_EQ(out.celsius.has_value(), c.quality == ReadingQuality::valid);
        if (c.quality == ReadingQuality::invalid) {
            EXPECT_EQ(out.error, "Нулевое или неподтверждённое показание");
        } else {
            EXPECT_FALSE(out.error);
        }
        EXPECT_EQ(out.name, "Battery");
        EXPECT_EQ(out.dataType, flt);
    }
    // A read error outweighs the number that came with it: 40.0 stays visible as the raw value but
    // not as celsius.
    const auto failed = resolve(r, "TB0T", 40.0, 0, flt, std::string("SMC TB0T: 0xE00002BC"));
    EXPECT_EQ(failed.quality, ReadingQuality::unavailable);
    EXPECT_EQ(failed.error, "SMC TB0T: 0xE00002BC");
    EXPECT_FALSE(failed.celsius);
    EXPECT_EQ(failed.rawCelsius, 40.0);
}

TEST(TemperatureResolverTest, HoldsCPUValueForInactiveResponseTenSecondsAtMost) {
    TemperatureResolver r;
    EXPECT_EQ(resolve(r, "Tp01", 55.0, 0).quality, ReadingQuality::valid);

    // Ten seconds is still inside the limit. The reading keeps the time of the measurement at 0,
    // while rawCelsius shows what the sensor just returned.
    const auto held = resolve(r, "Tp01", inactive67, 10.0);
    EXPECT_EQ(held.quality, ReadingQuality::cached);
    EXPECT_EQ(held.celsius, 55.0);
    EXPECT_EQ(held.sampledAt, at(0));
    EXPECT_EQ(held.rawCelsius, inactive67);
    EXPECT_EQ(held.error, "SMC вернул неподтверждённое значение 6.699999809265137 °C. Показано последнее "
                          "корректное измерение этого датчика; максимум 10 с.");

    // The cached answer at 10.0 did not renew the measurement's time, so half a second later the
    // age is 10.5, the value is refused and its entry erased.
    const auto stale = resolve(r, "Tp01", inactive67, 10.5);
    EXPECT_EQ(stale.quality, ReadingQuality::unavailable);
    EXPECT_FALSE(stale.celsius);
    EXPECT_EQ(stale.sampledAt, at(10.5));
    EXPECT_EQ(stale.error, "SMC вернул неподтверждённое значение 6.699999809265137 °C; свежего корректного "
                           "измерения этого датчика нет.");
    EXPECT_FALSE(r.lastValid().count("Tp01"));
}

TEST(TemperatureResolverTest, HeldValueIsDroppedByClockGoingBackOrBadRead) {
    TemperatureResolver r;
    resolve(r, "Tp01", 55.0, 5);
    // The held value is dated 5 and the request 4; an age of -1 is refused and the entry goes, as
    // with one too old.
    EXPECT_EQ(resolve(r, "Tp01", inactive67, 4).quality, ReadingQuality::unavailable);
    EXPECT_FALSE(r.lastValid().count("Tp01"));

    resolve(r, "Tp01", 55.0, 5);
    resolve(r, "Tp01", 0.0, 6); // an invalid read clears the held value at once
    EXPECT_EQ(resolve(r, "Tp01", inactive67, 7).quality, ReadingQuality::unavailable);

    resolve(r, "Tp01", 55.0, 5);
    r.reset();
    EXPECT_EQ(resolve(r, "Tp01", inactive67, 6).quality, ReadingQuality::unavailable);
}

TEST(TemperatureResolverTest, OnlyCPUAndTp0AOnMac145AreHeld) {
    TemperatureResolver r;
    resolve(r, "Tg0f", 50.0, 0);
    EXPECT_FALSE(r.lastValid().count("Tg0f"));
    resolve(r, "Tp0A", 50.0, 0);
    EXPECT_TRUE(r.lastValid().count("Tp0A"));
    EXPECT_EQ(resolve(r, "Tp0A", static_cast<double>(8.425f), 1).quality, ReadingQuality::cached);
    // Another type code is an ordinary reading.
    EXPECT_EQ(resolve(r, "Tp01", inactive67, 1, std::string("sp78")).quality, ReadingQuality::valid);
}

TEST(TemperatureResolverTest, InactiveResponseNeedsM2ChipOrKnownModel) {
    using R = TemperatureResolver;
    EXPECT_TRUE(R::isInactiveResponse(static_cast<double>(8.425f), "Tp0A", "Mac14,5", "Apple M2 Max"));
    EXPECT_FALSE(R::isInactiveResponse(static_cast<double>(8.425f), "Tp0A", "Mac14,6", "Apple M2 Max"));
    EXPECT_TRUE(R::isInactiveResponse(static_cast<double>(4.633f), "Tp01", "Mac14,6", "Apple M2 Pro"));
    // With no chip name the model decides. The match allows a small difference: 0.0009 off passes,
    // 0.002 off does not.
    EXPECT_TRUE(R::isInactiveResponse(inactive67 + 0.0009, "Tp01", "Mac14,9", ""));
    EXPECT_FALSE(R::isInactiveResponse(inactive67 + 0.002, "Tp01", "Mac14,9", ""));
    EXPECT_FALSE(R::isInactiveResponse(inactive67, "Tp01", "Mac15,3", ""));
    // A known chip other than an M2 rules the placeholder out even on a listed model.
    EXPECT_FALSE(R::isInactiveResponse(inactive67, "Tp01", "Mac14,5", "Apple M3 Max"));
    EXPECT_FALSE(R::isInactiveResponse(inactive67, "Tg0f", "Mac14,5", "Apple M2 Max"));
    EXPECT_FALSE(R::isInactiveResponse(std::nullopt, "Tp01", "Mac14,5", "Apple M2 Max"));
}

TEST(TelemetryProviderPolicyTest, SnapshotErrorAndIssues) {
    const auto independentValid = reading("NVMe:internal-apple-ssd", SensorGroup::storage, 40.0);
    auto smcFailed = reading("TB0T", SensorGroup::battery, std::nullopt, ReadingQuality::unavailable);

    // One valid independent reading is enough to keep the error empty; the SMC failure moves to
    // providerIssues.
    auto s = TelemetryProviderPolicy::snapshot(at(0), "Mac14,5", {smcFailed}, {independentValid}, {},
                                               std::string("Связь с AppleSMC потеряна"), 1, 2.5, std::nullopt, 2);
    EXPECT_FALSE(s.error);
    ASSERT_TRUE(s.providerIssues);
    EXPECT_EQ(*s.providerIssues, std::vector<std::string>{"Связь с AppleSMC потеряна"});
    EXPECT_EQ(s.sensors.size(), 2u);
    // Sorting by key would put NVMe first, so this checks that SMC sensors come before independent
    // ones.
    EXPECT_EQ(s.sensors.front().key, "TB0T");
    EXPECT_EQ(s.fanCountReported, 2);

    // With no valid reading left the SMC issue itself becomes the error; without an issue a
    // general sentence takes its place.
    s = TelemetryProviderPolicy::snapshot(at(0), "m", {smcFailed}, {}, {}, std::string("SMC"), 0, 0, {}, {});
    EXPECT_EQ(s.error, "SMC");
    s = TelemetryProviderPolicy::snapshot(at(0), "m", {smcFailed}, {}, {}, std::nullopt, 0, 0, {}, {});
    EXPECT_EQ(s.error, "Все температурные показания недоступны; повторный опрос автоматически");
    EXPECT_FALSE(s.providerIssues);
}

TEST(TelemetryProviderPolicyTest, FanCount) {
    using P = TelemetryProviderPolicy;
    EXPECT_EQ(P::fanCount(8.0), 8);
    EXPECT_EQ(P::fanCount(-0.0), 0);
    // A count above 8, a fraction, a negative or NaN gives no count rather than a rounded or
    // clamped one.
    for (double bad : {8.5, 9.0, -1.0, std::nan("")}) EXPECT_FALSE(P::fanCount(bad)) << bad;
    EXPECT_FALSE(P::fanCount(std::nullopt));
}

} // namespace
} // namespace ostrel
