/*
 * Maps temperature rows to monitor categories and filters them for display. category() looks up
 * the row's section in a fixed table and falls back to the sensor's group. rows() asks it about
 * each row unless `all` is selected, then applies the search. Nothing here changes between calls,
 * so they can come in any order.
 */
#include "Kaltro/Monitor/MonitorCategory.hpp"

#include "Kaltro/Model/Localization.hpp"

#include <QString>

namespace ostrel {

namespace {

// Palm, thunderbolt and wireless are reached only through this table, because groupCategory() has
// no case that returns them. Two sections have a differently named category: "trackpad" gives palm
// and "airflow" gives logic.
constexpr std::array<std::pair<std::string_view, MonitorCategory>, 9> sectionCategories{{
    {"cpu", MonitorCategory::cpu},
    {"gpu", MonitorCategory::gpu},
    {"battery", MonitorCategory::battery},
    {"storage", MonitorCategory::storage},
    {"trackpad", MonitorCategory::palm},
    {"power", MonitorCategory::power},
    {"thunderbolt", MonitorCategory::thunderbolt},
    {"wireless", MonitorCategory::wireless},
    {"airflow", MonitorCategory::logic},
}};

// Without a default label a compiler can warn when a new group has no case. Airflow and other
// leave the switch and end in logic.
MonitorCategory groupCategory(SensorGroup group) {
    switch (group) {
    case SensorGroup::cpu: return MonitorCategory::cpu;
    case SensorGroup::gpu: return MonitorCategory::gpu;
    case SensorGroup::battery: return MonitorCategory::battery;
    case SensorGroup::storage: return MonitorCategory::storage;
    case SensorGroup::power: return MonitorCategory::power;
    case SensorGroup::airflow:
    case SensorGroup::other: break;
    }
    return MonitorCategory::logic;
}

bool contains(const std::string& text, const QString& search) {
    return QString::fromStdString(text).contains(search, Qt::CaseInsensitive);
}

} // namespace

const std::array<MonitorCategory, 10>& allMonitorCategories() {
    static constexpr std::array<MonitorCategory, 10> all{
        MonitorCategory::all,         MonitorCategory::cpu,      MonitorCategory::gpu,  MonitorCategory::battery,
        MonitorCategory::storage,     MonitorCategory::logic,    MonitorCategory::palm, MonitorCategory::power,
        MonitorCategory::thunderbolt, MonitorCategory::wireless,
    };
    return all;
}

std::string_view symbol(MonitorCategory category) {
    switch (category) {
    case MonitorCategory::all: return "square.grid.2x2";
    case MonitorCategory::cpu: return "cpu";
    case MonitorCategory::gpu: return "square.3.layers.3d";
    case MonitorCategory::battery: return "battery.100percent";
    case MonitorCategory::storage: return "internaldrive";
    case MonitorCategory::logic: return "gearshape.2";
    case MonitorCategory::palm: return "hand.raised";
    case MonitorCategory::power: return "power";
    case MonitorCategory::thunderbolt: return "bolt";
    case MonitorCategory::wireless: return "wifi";
    }
    return "info.circle";
}

MonitorCategory category(const MenuTemperatureRow& row) {
    for (const auto& [section, found] : sectionCategories)
        if (row.section == section) return found;
    return groupCategory(row.sensor.group);
}

// The first parameter is not called `category` as in the declaration, since that name would hide
// the function the loop calls.
std::vector<MenuTemperatureRow> rows(MonitorCategory selected, const std::vector<MenuTemperatureRow>& rows,
                                     const std::string& search) {
    std::vector<MenuTemperatureRow> result;
    if (rows.empty()) return result;
    const QString needle = QString::fromStdString(search);
    for (const MenuTemperatureRow& row : rows) {
        if (selected != MonitorCategory::all && category(row) != selected) continue;
        // A row is dropped only when all three texts miss the needle. A single space is not empty,
        // so it keeps just the rows with a space in one of them.
        if (!needle.isEmpty() && !contains(row.sensor.name, needle) && !contains(displayName(row.sensor.name), needle) &&
            !contains(row.sensor.key, needle))
            continue;
        result.push_back(row);
    }
    return result;
}

} // namespace ostrel
