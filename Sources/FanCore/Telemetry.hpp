#pragma once

// The values the application's telemetry travels in: one record per temperature sensor, one per
// fan and one per sample. Plain values: built on the telemetry queue, then copied to the main
// thread without locks; nothing in them refers to shared state.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FanCore/TelemetryDate.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

enum class SensorGroup { cpu, gpu, battery, storage, airflow, power, other };

struct SensorGroupInfo {
    SensorGroup group;
    std::string_view rawValue; // also the group's id
    std::string_view title;    // display heading
    std::string_view symbol;   // system symbol image name
};

// The one table from raw value to case, in the order of allCases.
inline constexpr std::array<SensorGroupInfo, 7> sensorGroupTable{{
    {SensorGroup::cpu, "cpu", "Процессор", "cpu"},
    {SensorGroup::gpu, "gpu", "Графика", "rectangle.3.group"},
    {SensorGroup::battery, "battery", "Батарея", "battery.100percent"},
    {SensorGroup::storage, "storage", "Накопитель", "internaldrive"},
    {SensorGroup::airflow, "airflow", "Воздух", "wind"},
    {SensorGroup::power, "power", "Питание", "bolt"},
    {SensorGroup::other, "other", "Другие датчики", "thermometer.medium"},
}};

inline constexpr std::array<SensorGroup, 7> sensorGroupAllCases{SensorGroup::cpu,     SensorGroup::gpu,
                                                                SensorGroup::battery, SensorGroup::storage,
                                                                SensorGroup::airflow, SensorGroup::power,
                                                                SensorGroup::other};

std::string_view rawValue(SensorGroup group);
std::string_view title(SensorGroup group);
std::string_view symbol(SensorGroup group);
std::optional<SensorGroup> sensorGroupFromRaw(std::string_view raw);

enum class ReadingQuality { valid, cached, unavailable, invalid };

inline constexpr std::array<std::pair<ReadingQuality, std::string_view>, 4> readingQualityTable{{
    {ReadingQuality::valid, "valid"},
    {ReadingQuality::cached, "cached"},
    {ReadingQuality::unavailable, "unavailable"},
    {ReadingQuality::invalid, "invalid"},
}};

std::string_view rawValue(ReadingQuality quality);
std::optional<ReadingQuality> readingQualityFromRaw(std::string_view raw);

// The three experimental SMC channels, which count as unmapped although the catalog names them.
inline constexpr std::array<std::string_view, 3> experimentalThermalKeys{"TCMz", "TCDX", "Tp0A"};
bool isExperimentalThermalKey(std::string_view key);
// The name the catalog gives a key it does not know: "Датчик " and the key.
bool isDefaultSensorName(std::string_view name, std::string_view key);
// The HID battery gauge, which repeats the battery's own temperature.
bool isDiagnosticOnlyKey(std::string_view key);

struct SensorReading {
    std::string key;
    std::string name;
    SensorGroup group = SensorGroup::other;
    std::optional<double> celsius;
    ReadingQuality quality = ReadingQuality::unavailable;
    std::string mapping;
    Date sampledAt{};
    std::optional<std::string> dataType;
    std::optional<std::string> error;
    std::optional<double> rawCelsius;

    const std::string& id() const { return key; }
    bool isUnmapped() const;
    bool isDiagnosticOnly() const { return isDiagnosticOnlyKey(key); }
    bool isExperimentalThermal() const { return isExperimentalThermalKey(key); }
    // The temperature to show at `now`: a held value only while at most 10 s old.
    std::optional<double> displayCelsius(Date now) const;

    json::Json toJson(DateForm form = DateForm::referenceSeconds) const;
    static SensorReading fromJson(const json::Json& value, DateForm form = DateForm::referenceSeconds);

    bool operator==(const SensorReading&) const = default;
};

struct FanReading {
    int id = 0;
    std::string name;
    std::optional<double> actualRPM;
    std::optional<double> targetRPM;
    std::optional<double> minimumRPM;
    std::optional<double> maximumRPM;
    std::optional<int> modeRaw;

    std::optional<double> speedFraction() const;
    std::string modeTitle() const;

    json::Json toJson() const;
    static FanReading fromJson(const json::Json& value);

    bool operator==(const FanReading&) const = default;
};

struct TelemetrySnapshot {
    Date sampledAt{};
    std::string model;
    std::vector<SensorReading> sensors;
    std::vector<FanReading> fans;
    std::optional<std::string> error;
    int scanIssueCount = 0;
    double sampleDurationMS = 0;
    std::optional<std::string> storageModel;
    std::optional<std::vector<std::string>> providerIssues;
    std::optional<int> fanCountReported;

    // Largest celsius among the valid readings of the group; held (cached) values do not count.
    std::optional<double> hottest(SensorGroup group) const;
    int validSensorCount() const;
    // The placeholder before the first sample and during a rescan.
    static TelemetrySnapshot failed(const std::string& model, const std::string& message);

    json::Json toJson(DateForm form = DateForm::referenceSeconds) const;
    static TelemetrySnapshot fromJson(const json::Json& value, DateForm form = DateForm::referenceSeconds);

    bool operator==(const TelemetrySnapshot&) const = default;
};

} // namespace ostrel
