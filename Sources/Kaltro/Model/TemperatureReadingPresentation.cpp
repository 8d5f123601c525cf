#include "Kaltro/Model/TemperatureReadingPresentation.hpp"

#include "Kaltro/Model/Localization.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

std::optional<std::string> TemperatureReadingPresentation::heldNotice(const SensorReading& reading, Date now) {
    if (reading.quality != ReadingQuality::cached || !reading.displayCelsius(now)) return std::nullopt;
    // displayCelsius shows a held value for at most 10 s, so the age is small and finite here.
    auto seconds = static_cast<long long>(std::trunc(std::max(0.0, secondsBetween(reading.sampledAt, now))));
    return L("Last reading \xC2\xB7 %@ seconds ago", seconds);
}

} // namespace ostrel
