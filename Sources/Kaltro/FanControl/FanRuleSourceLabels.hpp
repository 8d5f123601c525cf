#pragma once

// The choices of a fan rule's temperature source: the six aggregates, then the sensors on offer in a
// stable order with duplicate titles numbered, then a saved sensor that is gone. Pure: any thread.

#include "FanCore/MenuSensorProfile.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

struct FanRuleSourceLabels {
    FanRuleSourceLabels() = delete;

    using Choice = std::pair<std::string, std::string>; // identifier, title

    static std::vector<Choice> choices(const std::vector<MenuTemperatureRow>& rows, std::string_view selected,
                                       bool includeUnidentified, std::optional<bool> includeExperimental = std::nullopt);
};

// File-browser order: letters without regard to case, runs of digits by their value. <0, 0 or >0.
int naturalCompare(std::string_view a, std::string_view b);

} // namespace ostrel
