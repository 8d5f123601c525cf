#pragma once

// The reading log's CSV text: one row per temperature sensor shown in the menu and one per fan.
// Pure; any thread.

#include "FanCore/Telemetry.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct TelemetryCSV {
    TelemetryCSV() = delete;

    // The first line of every file, line feed included.
    static constexpr std::string_view header = "timestamp,source,name,value,unit,rpm\n";

    // The rows of one snapshot, each ended by a line feed; empty when there is no row.
    static std::string rows(const TelemetrySnapshot& snapshot, const OstrelSettings& settings);

    // A text field: in double quotes, each double quote inside doubled.
    static std::string quoted(std::string_view text);
    // Two decimals with a point whatever the process locale ("114.22").
    static std::string decimal(double value);
    // Rounded half away from zero; nothing when not finite or outside the 64-bit range.
    static std::optional<std::string> wholeNumber(double value);
};

} // namespace ostrel
