#pragma once

// The six fan presets the user picks from. A plain value: any thread.

#include "Kaltro/Model/RawValue.hpp"

#include <string>

namespace ostrel {

enum class FanControlPreset { system, quarter, half, threeQuarter, maximum, automaticMaximum };

template <>
struct RawValues<FanControlPreset> {
    static constexpr std::array<std::pair<FanControlPreset, std::string_view>, 6> table{{
        {FanControlPreset::system, "System"},
        {FanControlPreset::quarter, "25%"},
        {FanControlPreset::half, "50%"},
        {FanControlPreset::threeQuarter, "75%"},
        {FanControlPreset::maximum, "Max"},
        {FanControlPreset::automaticMaximum, "Ostrel"},
    }};
};

// Points a preset's button takes in the window row.
double width(FanControlPreset preset);
// The tooltip: what the preset does, and that fan control must be enabled.
std::string help(FanControlPreset preset);

struct FanControlPresetLayout {
    // The six widths and the five separators of the menu row.
    static constexpr double menuWidth = 64 + 38 * 3 + 48 + 60 + 5.0;
};

} // namespace ostrel
