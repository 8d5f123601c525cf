#pragma once

// The sidebar categories of the monitor window: title and symbol of each, the rule that files
// every temperature row under one category, and the filter by category and search text.
// Pure values: any thread.

#include "FanCore/MenuSensorProfile.hpp"
#include "Kaltro/Model/RawValue.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

enum class MonitorCategory { all, cpu, gpu, battery, storage, logic, palm, power, thunderbolt, wireless };

// The raw value is also the title.
template <>
struct RawValues<MonitorCategory> {
    static constexpr std::array<std::pair<MonitorCategory, std::string_view>, 10> table{{
        {MonitorCategory::all, "All"},
        {MonitorCategory::cpu, "CPU"},
        {MonitorCategory::gpu, "GPU"},
        {MonitorCategory::battery, "Battery"},
        {MonitorCategory::storage, "Hard Drive"},
        {MonitorCategory::logic, "Logic Board"},
        {MonitorCategory::palm, "Palm Rest"},
        {MonitorCategory::power, "Power Supply"},
        {MonitorCategory::thunderbolt, "Thunderbolt"},
        {MonitorCategory::wireless, "Wireless"},
    }};
};

// All ten, in sidebar order.
const std::array<MonitorCategory, 10>& allMonitorCategories();
std::string_view symbol(MonitorCategory category);

// The category a row is listed under: by its section first, else by its sensor's group. Never `all`.
MonitorCategory category(const MenuTemperatureRow& row);

// The rows of `category` (all of them for `all`) whose name, display name or key contains `search`,
// case ignored under the current locale. An empty search keeps every row; nothing is trimmed, and
// the order of `rows` is kept.
std::vector<MenuTemperatureRow> rows(MonitorCategory category, const std::vector<MenuTemperatureRow>& rows,
                                     const std::string& search);

} // namespace ostrel
