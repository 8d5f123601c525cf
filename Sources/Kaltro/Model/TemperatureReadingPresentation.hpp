#pragma once

// Wording beside a temperature that is held from an earlier reading. Pure: any thread.

#include "FanCore/Telemetry.hpp"

#include <optional>
#include <string>

namespace ostrel {

struct TemperatureReadingPresentation {
    // "Last reading · N seconds ago" for a held (cached) reading that is still shown at `now`;
    // nothing otherwise.
    static std::optional<std::string> heldNotice(const SensorReading& reading, Date now);
};

} // namespace ostrel
