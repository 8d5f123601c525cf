#pragma once

// The ordered temperature rows the menu, the monitor window, the source choices, the alerts and
// the CSV log show for one snapshot. Pure; any thread may call it.

#include <optional>
#include <string>
#include <vector>

#include "FanCore/Telemetry.hpp"

namespace ostrel {

struct MenuTemperatureRow {
    std::string id; // the sensor key
    std::string section;
    SensorReading sensor;

    bool operator==(const MenuTemperatureRow&) const = default;
};

struct MenuSensorProfile {
    // `includeExperimentalThermal` absent: `includeUnmapped` decides.
    static std::vector<MenuTemperatureRow> rows(const TelemetrySnapshot& snapshot, bool includeUnmapped,
                                                std::optional<bool> includeExperimentalThermal = std::nullopt);
};

} // namespace ostrel
