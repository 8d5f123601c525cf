/*
 * Builds the ordered list of temperature rows for the menu from one telemetry snapshot. Processor
 * rows come first, then the fixed table, then the sensors not yet listed in key order, and
 * experimental ones last. The builder indexes the snapshot by key and makes the rows of the first
 * two stages; the later stages copy sensors directly and rely on the ids already listed to avoid
 * repeats. On the curated model a missing sensor leaves a placeholder row, on others no row.
 */
#include "FanCore/MenuSensorProfile.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "FanCore/SensorCatalog.hpp"

namespace ostrel {

namespace {

constexpr std::string_view placeholderError = "Привязка или показание датчика пока недоступны";
constexpr std::string_view noteGPU =
    "Источник совпал с этой строкой TG Pro в двух одновременных сверках на Mac14,5; физическое расположение не "
    "установлено.";
constexpr std::string_view noteBMU =
    "Предварительная привязка Mac14,5: TB1T совпал со строкой TG Pro; TB0T даёт то же значение, физическое "
    "различие не доказано.";
constexpr std::string_view noteBatteryProximity =
    "Привязка Mac14,5: TB2T совпал со строкой TG Pro в двух одновременных сверках; соседние источники не "
    "используются.";
constexpr std::string_view noteStorage =
    "Температура NVMe SMART внутреннего Apple SSD; другие датчики накопителя не подставляются.";

struct FixedRow {
    std::string_view name; // empty: the storage model
    std::string_view key;
    // When false, the key is trusted to mean this row only on the curated model; elsewhere the row
    // is dropped even if the sample holds the key.
    bool everyModel;
    std::string_view section;
    SensorGroup group;
    std::string_view note;
};

// The order here is the order of the rows in the menu. The array size must follow the number of
// entries: too small does not compile, and too large adds empty rows that would take the storage
// model as their name.
constexpr std::array<FixedRow, 16> fixedRows{{
    {"Battery", "TB0T", true, "battery", SensorGroup::battery, {}},
    {"Battery Gas Gauge", "IORegistry:AppleSmartBattery.Temperature", true, "battery", SensorGroup::battery, {}},
    {"Battery Management Unit", "TB1T", false, "battery", SensorGroup::battery, noteBMU},
    {"Battery Proximity", "TB2T", false, "battery", SensorGroup::battery, noteBatteryProximity},
    {"Airflow Left", "TaLP", true, "airflow", SensorGroup::airflow, {}},
    {"Airflow Right", "TaRF", true, "airflow", SensorGroup::airflow, {}},
    {"Trackpad", "Ts0P", false, "trackpad", SensorGroup::other, {}},
    {"Trackpad Actuator", "Ts1P", false, "trackpad", SensorGroup::other, {}},
    {"Charger Proximity", "TCHP", false, "power", SensorGroup::power, {}},
    {"Power Supply Proximity", "TPSP", false, "power", SensorGroup::power, {}},
    {"Left Thunderbolt Ports Proximity", "TaLT", false, "thunderbolt", SensorGroup::other, {}},
    {"Right Thunderbolt Ports Proximity", "TaRT", false, "thunderbolt", SensorGroup::other, {}},
    {"Wireless Proximity", "TW0P", true, "wireless", SensorGroup::other, {}},
    {"SSD", "TH0a", true, "storage", SensorGroup::storage, {}},
    {"SSD (NAND I/O)", "TH0x", true, "storage", SensorGroup::storage, {}},
    {{}, "NVMe:internal-apple-ssd", true, "storage", SensorGroup::storage, noteStorage},
}};

// Holds a reference to the snapshot and pointers to its sensors, so the snapshot must outlive the
// builder and stay unchanged while it is in use.
class Builder {
public:
    explicit Builder(const TelemetrySnapshot& snapshot)
        : snapshot_(snapshot), curated_(snapshot.model == SensorCatalog::mac145) {
        byKey_.reserve(snapshot.sensors.size());
        for (const auto& sensor : snapshot.sensors) byKey_.emplace(sensor.key, &sensor); // first one wins
    }

    const SensorReading* find(std::string_view key) const {
        auto it = byKey_.find(key);
        return it == byKey_.end() ? nullptr : it->second;
    }

    // One rebuilt row; off "Mac14,5" only when the sample holds the key.
    void add(std::string name, std::optional<std::string_view> key, std::string_view section, SensorGroup group,
             std::string_view note) {
        const SensorReading* reading = key ? find(*key) : nullptr;
        if (!curated_ && !reading) return;
        SensorReading sensor;
        sensor.key = key ? std::string(*key) : std::string();
        sensor.name = std::move(name);
        sensor.group = group;
        if (reading) {
            // Only valid and cached readings show a temperature. For other qualities it stays
            // empty, while the quality, raw value and error are still passed on to explain why.
            if (reading->quality == ReadingQuality::valid || reading->quality == ReadingQuality::cached)
                sensor.celsius = reading->celsius;
            sensor.quality = reading->quality;
            sensor.mapping = reading->mapping;
            if (!note.empty()) {
                if (!sensor.mapping.empty()) sensor.mapping += '\n';
                sensor.mapping += note;
            }
            sensor.sampledAt = reading->sampledAt;
            sensor.dataType = reading->dataType;
            sensor.rawCelsius = reading->rawCelsius;
            sensor.error = reading->error;
        } else {
            sensor.quality = ReadingQuality::unavailable;
            sensor.mapping = std::string(note);
            // No reading exists to take a time from, so the placeholder carries the time of the
            // whole sample.
            sensor.sampledAt = snapshot_.sampledAt;
            sensor.error = std::string(placeholderError);
        }
        // The braces matter: a braced list is evaluated left to right, so the key is copied as the
        // row id before the sensor is moved from. Function-call arguments would not promise that
        // order.
        rows.push_back(MenuTemperatureRow{sensor.key, std::string(section), std::move(sensor)});
    }

    bool curated() const { return curated_; }

    std::vector<MenuTemperatureRow> rows;

private:
    // Together with std::equal_to<> this lets find() look up a string_view without building a
    // std::string for each search.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    const TelemetrySnapshot& snapshot_;
    bool curated_;
    std::unordered_map<std::string, const SensorReading*, Hash, std::equal_to<>> byKey_;
};

} // namespace

std::vector<MenuTemperatureRow> MenuSensorProfile::rows(const TelemetrySnapshot& snapshot, bool includeUnmapped,
                                                        std::optional<bool> includeExperimentalThermal) {
    Builder b(snapshot);
    b.rows.reserve(32 + snapshot.sensors.size());

    if (b.curated()) {
        const auto keys = SensorCatalog::cpuKeys(snapshot.model);
        int n = 0;
        for (const auto& key : keys.efficiency)
            b.add("Efficiency Core " + std::to_string(++n), key, "cpu", SensorGroup::cpu, {});
        n = 0;
        for (const auto& key : keys.performance)
            b.add("Performance Core " + std::to_string(++n), key, "cpu", SensorGroup::cpu, {});
        for (std::string_view key : {"Tg0f", "Tg0j", "Tg1h", "Tg1l"})
            b.add("GPU Cluster", key, "gpu", SensorGroup::gpu, noteGPU);
    } else {
        for (const auto& sensor : snapshot.sensors) {
            if (sensor.group != SensorGroup::cpu && sensor.group != SensorGroup::gpu) continue;
            // Sensors without a proper name are passed over here. Apart from the experimental
            // ones, they can still come in through the sorted pass further down.
            if (sensor.isExperimentalThermal() || isDefaultSensorName(sensor.name, sensor.key) ||
                sensor.isDiagnosticOnly())
                continue;
            b.add(sensor.name, sensor.key, rawValue(sensor.group), sensor.group, {});
        }
    }

    for (const auto& row : fixedRows) {
        std::string name = row.name.empty() ? snapshot.storageModel.value_or("SSD (S.M.A.R.T.)") : std::string(row.name);
        std::optional<std::string_view> key;
        // Off the curated model a row without everyModel gets no key, and add() then drops it. A
        // TB1T found there is not called "Battery Management Unit" but stays free for the sorted
        // pass under its own name.
        if (b.curated() || row.everyModel) key = row.key;
        b.add(std::move(name), key, row.section, row.group, row.note);
    }

    // Taken once the named rows are complete, so a sensor already shown under a chosen name does
    // not appear again under its own.
    std::unordered_set<std::string> listed;
    listed.reserve(b.rows.size());
    for (const auto& row : b.rows) listed.insert(row.id);

    std::vector<const SensorReading*> sorted;
    sorted.reserve(snapshot.sensors.size());
    for (const auto& sensor : snapshot.sensors) sorted.push_back(&sensor);
    // Sorting pointers avoids moving whole readings, and the stable sort keeps sensors with equal
    // keys in snapshot order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SensorReading* a, const SensorReading* c) { return a->key < c->key; });
    for (const SensorReading* sensor : sorted) {
        if (listed.count(sensor->key) || sensor->isExperimentalThermal()) continue;
        std::string_view section;
        if (includeUnmapped) {
            // The diagnostic test comes first, so a sensor that is both diagnostic and unmapped
            // lands in "diagnostics".
            section = sensor->isDiagnosticOnly() ? "diagnostics"
                      : sensor->isUnmapped()     ? "additional"
                                                 : rawValue(sensor->group);
        } else {
            if (sensor->isUnmapped() || sensor->isDiagnosticOnly()) continue;
            section = rawValue(sensor->group);
        }
        b.rows.push_back(MenuTemperatureRow{sensor->key, std::string(section), *sensor});
    }

    // Without an explicit choice this follows includeUnmapped. The sorted pass leaves experimental
    // sensors out, so they depend on this step, which takes them in the order of the key table and
    // adds no placeholder for a missing one, even on the curated model.
    if (includeExperimentalThermal.value_or(includeUnmapped)) {
        for (std::string_view key : experimentalThermalKeys)
            if (const auto* reading = b.find(key))
                b.rows.push_back(MenuTemperatureRow{std::string(key), "experimental", *reading});
    }
    return b.rows;
}

} // namespace ostrel
