/*
 * Checks the temperatures that do not come from SMC keys: battery, NVMe storage and HID sensors.
 * Raw numbers go in as plain arguments, so no hardware is involved, and the resulting readings are
 * compared down to their exact Russian texts. The common rule is that a refused value leaves
 * celsius empty and carries an error instead of a number.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "FanCore/IndependentProviders.hpp"
#include "Platform/SMC/IOReturn.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::at;

TEST(BatteryTemperatureTest, ConvertsPerChipAndRefusesImplausibleValues) {
    using B = BatteryTemperature;
    // The chip string alone selects the unit. "AppleM2" has no space after the vendor word and is
    // refused, as is an empty string.
    EXPECT_EQ(B::unit("Intel(R) Core(TM) i7"), B::Unit::deciKelvin);
    EXPECT_EQ(B::unit("Apple M2 Max"), B::Unit::centiCelsius);
    EXPECT_FALSE(B::unit("AppleM2"));
    EXPECT_FALSE(B::unit(""));

    // Tenths of a kelvin: 3031 is 303.1 K, and 303.1 - 273.15 = 29.95 °C.
    EXPECT_NEAR(*B::reading("Intel", at(0), 3031).celsius, 29.95, 1e-9);
    const auto apple = B::reading("Apple M2", at(0), 3150);
    EXPECT_EQ(apple.celsius, 31.5);
    EXPECT_EQ(apple.rawCelsius, 31.5);
    EXPECT_EQ(apple.quality, ReadingQuality::valid);
    EXPECT_EQ(apple.key, "IORegistry:AppleSmartBattery.Temperature");
    EXPECT_EQ(apple.dataType, "IORegistry 0.01 °C");
    EXPECT_FALSE(apple.error);

    // Zero, a negative, 20000 (200 °C in hundredths) and an absent value all end the same way,
    // with one shared error text.
    for (std::optional<double> raw :
         {std::optional<double>(0), std::optional<double>(-5), std::optional<double>(20000), std::optional<double>()}) {
        const auto r = B::reading("Apple M2", at(0), raw);
        EXPECT_EQ(r.quality, ReadingQuality::unavailable);
        EXPECT_FALSE(r.celsius);
        EXPECT_EQ(r.error, "AppleSmartBattery.Temperature недоступна или не подтверждена");
    }
    // The same 3150 that is valid on Apple is refused here. It would be 31.5 °C in one unit and
    // 41.85 °C in the other, both plausible, so the unit cannot be inferred from the value.
    const auto unknown = B::reading("", at(0), 3150);
    EXPECT_EQ(unknown.quality, ReadingQuality::unavailable);
    EXPECT_EQ(unknown.dataType, "IORegistry неизвестный формат");
    EXPECT_EQ(B::reading("Intel", at(0), 3031).mapping,
              "Прямое Temperature из AppleSmartBattery (0.1 K → °C); VirtualTemperature и SMC-термисторы не "
              "подставляются");
    EXPECT_EQ(B::celsius(std::optional<double>(4200)), 42.0);
}

TEST(StorageTemperatureTest, ReadingsPerSMARTResult) {
    using S = StorageTemperature;
    // With neither a drive name nor an SMART answer there is nothing to report, so no reading is
    // made; a known name is enough to get an unavailable one.
    EXPECT_FALSE(S::reading(std::nullopt, at(0), ioreturn::kNotFound, 0));

    const auto missing = S::reading(std::string("APPLE SSD AP0512Q"), at(0), ioreturn::kNotFound, 0);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->name, "APPLE SSD AP0512Q");
    EXPECT_EQ(missing->quality, ReadingQuality::unavailable);
    EXPECT_EQ(missing->error, "NVMe SMART недоступен: 0xE00002F0");
    EXPECT_EQ(missing->dataType, "NVMe UInt16 LE · 0 K");

    // 273 K is -0.15 °C, which fails for not being above zero; 274 K, checked below at 0.85 °C, is
    // the lowest whole kelvin that converts to a positive value.
    for (std::uint16_t kelvin : {0, 65535, 273}) {
        const auto r = S::reading(std::nullopt, at(0), ioreturn::kSuccess, kelvin);
        EXPECT_EQ(r->quality, ReadingQuality::unavailable) << kelvin;
        EXPECT_EQ(r->error, "NVMe SMART вернул неизвестную или недопустимую температуру");
    }
    const auto warm = S::reading(std::nullopt, at(0), ioreturn::kSuccess, 313);
    EXPECT_EQ(warm->name, "Internal Apple SSD");
    EXPECT_NEAR(*warm->celsius, 39.85, 1e-9);
    EXPECT_EQ(warm->rawCelsius, warm->celsius);
    EXPECT_EQ(warm->dataType, "NVMe UInt16 LE · 313 K");
    EXPECT_NEAR(*S::celsius(274), 0.85, 1e-9);
}

TEST(HIDTemperatureProviderTest, JudgesEachSensor) {
    // One plausible value, then zero, one degree over the 150 limit, and not-a-number.
    const auto readings = HIDTemperatureProvider::readings({{"pACC MTR Temp Sensor3", 42.5},
                                                            {"SOC MTR Temp Sensor0", 0.0},
                                                            {"NAND CH0 temp", 151.0},
                                                            {"gas gauge battery", std::nan("")}});
    ASSERT_EQ(readings.size(), 4u);
    // Readings are matched by key, so the test does not depend on the order they come back in.
    for (const auto& r : readings) {
        EXPECT_EQ(r.dataType, "HID temperature");
        if (r.key == "HID:pACC MTR Temp Sensor3") {
            EXPECT_EQ(r.quality, ReadingQuality::valid);
            EXPECT_EQ(r.celsius, 42.5);
            EXPECT_EQ(r.name, "CPU Performance · HID zone 3");
            EXPECT_FALSE(r.error);
        } else {
            EXPECT_EQ(r.quality, ReadingQuality::invalid) << r.key;
            EXPECT_FALSE(r.celsius);
            EXPECT_EQ(r.error, "Показание HID не подтверждено");
            // A refused finite value is still kept as raw (0.0 and 151.0), while NaN leaves raw
            // empty too.
            EXPECT_EQ(r.rawCelsius.has_value(), r.key != "HID:gas gauge battery") << r.key;
        }
    }
}

} // namespace
} // namespace ostrel
