/*
 * Turns a stored selection key into the temperature or fan speed to show, and builds the list of
 * temperature sources to choose from. A key is an aggregate id, the experimental key, or a prefix
 * followed by a sensor or fan id. The menu list calls summary to learn whether a source has a
 * value now, so listing and display follow the same rules. Nothing is kept between calls.
 */
#include "Kaltro/Core/StatusSelection.hpp"

#include "FanCore/IndependentProviders.hpp"
#include "Kaltro/Model/Localization.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace ostrel {

namespace {

constexpr std::string_view sensorPrefix = "sensor:";
constexpr std::string_view fanPrefix = "fan:";
constexpr std::string_view experimentalKey = "highestExperimental";
constexpr std::string_view experimentalTitle = "Experimental \xC2\xB7 TCMz / TCDX / Tp0A";

bool isAggregate(std::string_view key) {
    return std::any_of(StatusSelection::sources.begin(), StatusSelection::sources.end(),
                       [&](const auto& source) { return source.id == key; });
}

std::optional<double> maximum(const std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    return *std::max_element(values.begin(), values.end());
}

// The caller must rule out an empty list, which would divide zero by zero.
double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Zero is usable, so a stopped fan counts as a reading; a missing, negative or non-finite speed
// does not.
bool usableSpeed(const std::optional<double>& rpm) { return rpm && std::isfinite(*rpm) && *rpm >= 0; }

// A whole decimal number, with an optional sign, filling the whole text.
std::optional<int> decimalInteger(std::string_view text) {
    // from_chars accepts a leading minus but no plus, so one plus is removed first: "+3" gives 3,
    // "++3" nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: an overflow sets the error, while "3x" parses 3 without one and
    // merely stops early.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first usable row of `group`, preferring the ids in order.
const MenuTemperatureRow* preferredRow(const std::vector<const MenuTemperatureRow*>& usable,
                                       std::initializer_list<std::string_view> preferred, SensorGroup group) {
    // The ids are the outer loop, so an earlier id wins even when a later one comes first among
    // the rows.
    for (std::string_view id : preferred)
        for (const auto* row : usable)
            if (row->id == id && row->sensor.group == group) return row;
    for (const auto* row : usable)
        if (row->sensor.group == group) return row;
    return nullptr;
}

} // namespace

StatusSelection::Summary StatusSelection::summary(std::string_view key, const std::vector<MenuTemperatureRow>& rows,
                                                  Date at) {
    // Pointers into the caller's rows, valid for this call. Passing the filter does not promise a
    // value: displayCelsius may still return nothing, so it is checked again before use.
    std::vector<const MenuTemperatureRow*> base;
    for (const auto& row : rows)
        if (row.sensor.quality == ReadingQuality::valid && row.sensor.celsius && std::isfinite(*row.sensor.celsius))
            base.push_back(&row);

    std::vector<double> values;
    if (key == experimentalKey) {
        // This branch runs before the unmapped filter below, so unmapped experimental sensors take
        // part here.
        for (const auto* row : base)
            if (row->sensor.isExperimentalThermal())
                if (auto celsius = row->sensor.displayCelsius(at)) values.push_back(*celsius);
        return {maximum(values), false};
    }
    if (key.starts_with(sensorPrefix)) {
        const auto id = key.substr(sensorPrefix.size());
        // The first row with the id decides, even when it has no temperature to display.
        for (const auto* row : base)
            if (row->id == id) return {row->sensor.displayCelsius(at), false};
        return {};
    }
    if (!isAggregate(key)) return {};

    for (const auto* row : base) {
        if (row->sensor.isUnmapped()) continue;
        // The key's ending picks the group. A key with neither ending, such as "highest", takes
        // mapped sensors of any group.
        if (key.ends_with("CPU") && row->sensor.group != SensorGroup::cpu) continue;
        if (key.ends_with("GPU") && row->sensor.group != SensorGroup::gpu) continue;
        if (auto celsius = row->sensor.displayCelsius(at)) values.push_back(*celsius);
    }
    // Also keeps mean from being called with an empty list.
    if (values.empty()) return {};
    // Only valid readings take part, so the value always rests on current readings.
    if (key.starts_with("average")) return {mean(values), false};
    return {maximum(values), false};
}

std::optional<double> StatusSelection::rpm(std::string_view key, const std::vector<FanReading>& fans) {
    if (key.starts_with(fanPrefix)) {
        const auto id = decimalInteger(key.substr(fanPrefix.size()));
        if (!id) return std::nullopt;
        // A named fan without a usable speed gives nothing; the search does not move on to another
        // fan.
        for (const auto& fan : fans)
            if (fan.id == *id) return usableSpeed(fan.actualRPM) ? fan.actualRPM : std::nullopt;
        return std::nullopt;
    }
    if (key != "average" && key != "highest") return std::nullopt;
    std::vector<double> speeds;
    for (const auto& fan : fans)
        if (usableSpeed(fan.actualRPM)) speeds.push_back(*fan.actualRPM);
    // Speeds of 1200, none and 1800 give 1800 for "highest" and 1500 for "average": the missing
    // one is left out of the divisor. A fan at 0 would count and pull the average down.
    if (speeds.empty()) return std::nullopt;
    return key == "highest" ? maximum(speeds) : std::optional<double>(mean(speeds));
}

// Lists aggregates that have a value, then one battery, one SSD and the experimental entry. A
// saved selection not among them is added at the end, so the menu can still show what is chosen.
std::vector<StatusSelection::Choice> StatusSelection::menuTemperatureSources(
    const std::vector<MenuTemperatureRow>& rows, const std::optional<std::string>& selectedSource,
    bool includeExperimental, Date at) {
    std::vector<MenuTemperatureRow> usableRows;
    std::vector<const MenuTemperatureRow*> usable;
    for (const auto& row : rows) {
        if (row.sensor.isUnmapped() || isDiagnosticOnlyKey(row.sensor.key)) continue;
        const auto celsius = row.sensor.displayCelsius(at);
        if (!celsius || !std::isfinite(*celsius)) continue;
        usableRows.push_back(row);
    }
    // The pointers are taken in a second pass because usableRows may reallocate while it grows,
    // which would leave earlier ones dangling.
    for (const auto& row : usableRows) usable.push_back(&row);

    std::vector<Choice> choices;
    for (const auto& source : sources) {
        // These two are not offered as new choices, but a saved selection of either is still added
        // further down.
        if (source.id == "highest" || source.id == "averageComputer") continue;
        if (summary(source.id, usableRows, at).value)
            choices.push_back({std::string(source.id), std::string(source.title)});
    }
    // The battery and SSD entries store the chosen row's own sensor id, so the selection stays
    // with that sensor even if another would be preferred later.
    if (const auto* row = preferredRow(usable, {"TB0T", BatteryTemperature::key}, SensorGroup::battery))
        choices.push_back({std::string(sensorPrefix) + row->id, "Battery"});
    if (const auto* row = preferredRow(usable, {StorageTemperature::key, "TH0a", "TH0x"}, SensorGroup::storage))
        choices.push_back({std::string(sensorPrefix) + row->id, "SSD"});
    // Looks at the unfiltered rows and asks for no temperature, so the entry appears as soon as an
    // experimental sensor exists.
    if (includeExperimental &&
        std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.sensor.isExperimentalThermal(); }))
        choices.push_back({std::string(experimentalKey), std::string(experimentalTitle)});

    if (!selectedSource) return choices;
    const std::string& selected = *selectedSource;
    // Searches choices anew on each call, because the step below may add to it between the two
    // calls.
    const auto listed = [&] {
        return std::any_of(choices.begin(), choices.end(), [&](const auto& choice) { return choice.id == selected; });
    };
    // Keeps a saved experimental selection in the list when the option is off or no such sensor is
    // present.
    if (selected == experimentalKey && !listed())
        choices.push_back({selected, std::string(experimentalTitle) + " (saved)"});
    if (listed()) return choices;
    // Uses the unfiltered rows, since a saved sensor may be one that the filter above left out.
    const bool available = summary(selected, rows, at).value.has_value();
    for (const auto& source : sources) {
        if (source.id != selected) continue;
        const auto title = localized(source.title);
        choices.push_back({selected, available ? L("%@ (saved)", title) : L("%@ (unavailable)", title)});
        return choices;
    }
    // Any other unknown selection gets no entry and the list is returned without it.
    if (selected.starts_with(sensorPrefix))
        choices.push_back({selected, available ? "Saved sensor" : "Saved sensor (unavailable)"});
    return choices;
}

} // namespace ostrel
