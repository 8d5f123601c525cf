/*
 * Checks how a temperature becomes text in either unit, and how raw setting values map to units.
 */
#include "Kaltro/Model/TemperatureUnit.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace ostrel {
namespace {

struct UnitCase {
    TemperatureUnit unit;
    std::optional<double> celsius;
    bool isShort;
    const char* expected;
};

TEST(TemperatureUnit, FormatsRoundedValuesInEitherUnit) {
    const double inf = std::numeric_limits<double>::infinity();
    // Halves round away from zero: 36.5 gives 37 and -0.5 gives -1, while -0.4 gives 0 without a
    // minus sign. The range is checked on the Celsius value before conversion: 999999 still prints
    // as 1800030°F, but a million either way gives the dash, as do missing and non-finite values.
    const UnitCase cases[] = {
        {TemperatureUnit::celsius, 36.5, false, "37°C"},
        {TemperatureUnit::celsius, 36.5, true, "37"},
        {TemperatureUnit::fahrenheit, 100, false, "212°F"},
        {TemperatureUnit::fahrenheit, 37, false, "99°F"},
        {TemperatureUnit::fahrenheit, -40, false, "-40°F"},
        {TemperatureUnit::celsius, 0.5, false, "1°C"},
        {TemperatureUnit::celsius, -0.5, false, "-1°C"},
        {TemperatureUnit::celsius, -0.4, false, "0°C"},
        {TemperatureUnit::celsius, 999999.4, false, "999999°C"},
        {TemperatureUnit::fahrenheit, 999999, false, "1800030°F"},
        {TemperatureUnit::celsius, std::nullopt, false, "—"},
        {TemperatureUnit::fahrenheit, std::nan(""), false, "—"},
        {TemperatureUnit::celsius, inf, true, "—"},
        {TemperatureUnit::celsius, 1000000, false, "—"},
        {TemperatureUnit::fahrenheit, -1000000, false, "—"},
    };
    for (const auto& c : cases) {
        // A missing value appears as -999 in the failure message only.
        EXPECT_EQ(text(c.unit, c.celsius, c.isShort), c.expected)
            << rawValue(c.unit) << " " << c.celsius.value_or(-999) << " short=" << c.isShort;
    }
}

TEST(TemperatureUnit, RawValuesMatchExactly) {
    EXPECT_EQ(fromRawValue<TemperatureUnit>("fahrenheit"), TemperatureUnit::fahrenheit);
    // The match is case-sensitive: the title "Celsius" is not a raw value.
    EXPECT_EQ(fromRawValue<TemperatureUnit>("Celsius"), std::nullopt);
    EXPECT_EQ(title(TemperatureUnit::celsius), "Celsius");
}

} // namespace
} // namespace ostrel
