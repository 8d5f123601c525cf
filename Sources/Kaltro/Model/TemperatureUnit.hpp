#pragma once

// The unit temperatures are shown in. Everything inside the application is °C; conversion
// happens only here, when a value becomes text.

#include "Kaltro/Model/RawValue.hpp"

#include <optional>
#include <string>

namespace ostrel {

enum class TemperatureUnit { celsius, fahrenheit };

template <>
struct RawValues<TemperatureUnit> {
    static constexpr std::array<std::pair<TemperatureUnit, std::string_view>, 2> table{{
        {TemperatureUnit::celsius, "celsius"},
        {TemperatureUnit::fahrenheit, "fahrenheit"},
    }};
};

// "Celsius" or "Fahrenheit", localized.
std::string title(TemperatureUnit unit);

// The text of a Celsius value in `unit`: rounded half away from zero to a whole number, followed
// by "°C"/"°F" unless `isShort`. Absent, non-finite and absurd values (magnitude 1e6 or more)
// read "—".
std::string text(TemperatureUnit unit, std::optional<double> celsius, bool isShort);

} // namespace ostrel
