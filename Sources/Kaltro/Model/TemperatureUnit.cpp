/*
 * Converts a Celsius value to the chosen unit and rounds only afterwards, so a Fahrenheit text
 * carries a single rounding error.
 */
#include "Kaltro/Model/TemperatureUnit.hpp"

#include "Kaltro/Model/Localization.hpp"

#include <cmath>

namespace ostrel {

std::string title(TemperatureUnit unit) { return localized(unit == TemperatureUnit::celsius ? "Celsius" : "Fahrenheit"); }

std::string text(TemperatureUnit unit, std::optional<double> celsius, bool isShort) {
    // The magnitude test looks at the Celsius value, before conversion, and keeps the result well
    // within what llround can return.
    if (!celsius || !std::isfinite(*celsius) || std::fabs(*celsius) >= 1000000.0) return "\xE2\x80\x94";
    double value = *celsius;
    if (unit == TemperatureUnit::fahrenheit) value = value * 9.0 / 5.0 + 32.0;
    long long whole = std::llround(value);
    std::string out = std::to_string(whole);
    if (!isShort)
        out += unit == TemperatureUnit::celsius ? "\xC2\xB0"
                                                  "C"
                                                : "\xC2\xB0"
                                                  "F";
    return out;
}

} // namespace ostrel
