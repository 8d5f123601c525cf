#pragma once

// The temperature sources that do not depend on the SMC connection: HID sensors, the internal
// Apple SSD's SMART temperature and the battery's own register. The live providers keep the HID
// service list and the SSD's plug-in between calls in caches of their own; they are called only
// inside SMCReader::sample(), under the reader's lock on the telemetry queue.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CSMC/CSMC.hpp"
#include "FanCore/Telemetry.hpp"

namespace ostrel {

struct TelemetryIndependentProviders {
    // Each takes the date to stamp; the HID provider stamps each reading when it is made.
    std::function<std::vector<SensorReading>(Date)> hid;
    std::function<std::optional<SensorReading>(Date)> storage;
    std::function<std::optional<SensorReading>(Date)> battery;

    static TelemetryIndependentProviders live(const std::optional<std::string>& storageModel, const std::string& chip);
};

struct HIDTemperatureProvider {
    // Every HID temperature sensor of the machine.
    static std::vector<SensorReading> read(TQHIDCache& cache);
    // The readings for one dictionary of product name → °C, in the dictionary's order.
    static std::vector<SensorReading> readings(const std::map<std::string, double>& temperatures);
};

struct StorageTemperature {
    static constexpr const char* key = "NVMe:internal-apple-ssd";

    static std::optional<SensorReading> read(const std::optional<std::string>& name, Date at, TQNVMeCache* cache);
    // The reading for one result of the SMART read (status and raw kelvin).
    static std::optional<SensorReading> reading(const std::optional<std::string>& name, Date at, std::int32_t status,
                                                std::uint16_t kelvin);
    static std::optional<double> celsius(std::uint16_t kelvin);
};

// The internal SSD's model name, read once when the live reader is made.
struct StorageIdentity {
    static std::optional<std::string> read();
};

struct BatteryTemperature {
    static constexpr const char* key = "IORegistry:AppleSmartBattery.Temperature";

    enum class Unit { centiCelsius, deciKelvin };
    static std::string_view rawValue(Unit unit) { return unit == Unit::centiCelsius ? "centiCelsius" : "deciKelvin"; }

    static std::optional<Unit> unit(const std::string& chip);
    static std::optional<double> celsius(std::optional<double> raw, std::optional<Unit> unit);
    static std::optional<double> celsius(std::optional<double> centidegrees);
    // Absent on a Mac without a battery service.
    static std::optional<SensorReading> read(const std::string& chip, Date at);
    // The reading for the battery service's "Temperature" register (absent when not a number).
    static SensorReading reading(const std::string& chip, Date at, std::optional<double> raw);
};

} // namespace ostrel
