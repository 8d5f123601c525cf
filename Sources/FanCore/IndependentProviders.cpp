/*
 * Produces sensor readings from three places outside the SMC: HID sensors, the internal SSD's
 * SMART data and the battery service. For each source a read function fetches the raw value and
 * passes it to a separate function that converts it, checks its range and fills in the reading, so
 * that second step can run without hardware. A rejected value leaves the temperature empty and
 * puts a quality and an error text in its place. The functions keep no state themselves; what
 * lasts between calls sits in the caches held by the live providers.
 */
#include "FanCore/IndependentProviders.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include "CSMC/CSMC.hpp"
#include "FanControlCore/IntelThermalSensors.hpp"
#include "FanCore/SensorCatalog.hpp"
#include "FanCore/StatusText.hpp"
#include "Platform/Registry/Registry.hpp"
#include "Platform/Storage/Storage.hpp"

namespace ostrel {

namespace {

constexpr std::string_view storageMapping =
    "NVMe SMART: composite temperature внутреннего APPLE SSD; отдельный источник от SMC/NAND";

std::string_view unitText(std::optional<BatteryTemperature::Unit> unit) {
    if (!unit) return "неизвестный формат";
    return *unit == BatteryTemperature::Unit::deciKelvin ? "0.1 K → °C" : "0.01 °C";
}

// The backward search stops at the first non-blank character, so text made only of blanks gives an
// empty string instead of crossed iterators. The unsigned char parameter matters because
// std::isspace is undefined for negative values.
std::string trimmed(const std::string& text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), blank);
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), blank).base();
    return std::string(begin, end);
}

} // namespace

TelemetryIndependentProviders TelemetryIndependentProviders::live(const std::optional<std::string>& storageModel,
                                                                  const std::string& chip) {
    // std::function needs callables that can be copied, so the caches are held by shared_ptr and
    // copies of a provider share one cache. The model and chip texts are captured by value and do
    // not depend on the caller's strings.
    return TelemetryIndependentProviders{
        [hid = std::make_shared<TQHIDCache>()](Date) { return HIDTemperatureProvider::read(*hid); },
        [storageModel, storage = std::make_shared<TQNVMeCache>()](Date at) {
            return StorageTemperature::read(storageModel, at, storage.get());
        },
        [chip](Date at) { return BatteryTemperature::read(chip, at); },
    };
}

std::vector<SensorReading> HIDTemperatureProvider::read(TQHIDCache& cache) {
    return readings(tq_hid_copy_temperatures(cache));
}

std::vector<SensorReading> HIDTemperatureProvider::readings(const std::map<std::string, double>& temperatures) {
    std::vector<SensorReading> out;
    out.reserve(temperatures.size());
    for (const auto& [product, value] : temperatures) {
        auto descriptor = SensorCatalog::hidDescriptor(product);
        // A rejected sensor still gets a reading, so it shows up as invalid and does not silently
        // vanish.
        const bool valid = std::isfinite(value) && isPlausibleTemperature(value);
        SensorReading reading;
        reading.key = "HID:" + product;
        reading.name = std::move(descriptor.name);
        reading.group = descriptor.group;
        if (valid) reading.celsius = value;
        reading.quality = valid ? ReadingQuality::valid : ReadingQuality::invalid;
        reading.mapping = std::move(descriptor.mapping);
        reading.sampledAt = std::chrono::system_clock::now();
        reading.dataType = "HID temperature";
        if (!valid) reading.error = "Показание HID не подтверждено";
        // A finite but implausible value stays visible here while celsius is empty. For NaN or
        // infinity both stay empty.
        if (std::isfinite(value)) reading.rawCelsius = value;
        out.push_back(std::move(reading));
    }
    return out;
}

std::optional<double> StorageTemperature::celsius(std::uint16_t kelvin) {
    if (kelvin == 0 || kelvin == 0xFFFF) return std::nullopt;
    // Whole kelvins from 274 (0.85 °C) to 423 (149.85 °C) pass. 273 gives -0.15 and 424 gives
    // 150.85, and both are refused.
    const double value = kelvin - 273.15;
    if (value < 0 || value > 150) return std::nullopt;
    return value;
}

std::optional<SensorReading> StorageTemperature::read(const std::optional<std::string>& name, Date at,
                                                      TQNVMeCache* cache) {
    double celsiusOut = 0;
    std::uint16_t kelvin = 0;
    const auto status = tq_nvme_temperature(&celsiusOut, &kelvin, cache);
    // The reading is built from the raw kelvin, not from celsiusOut, so the limits in celsius()
    // apply to it.
    return reading(name, at, status, kelvin);
}

std::optional<SensorReading> StorageTemperature::reading(const std::optional<std::string>& name, Date at,
                                                         std::int32_t status, std::uint16_t kelvin) {
    // Not found and no known model means there is nothing to show. With a known model the reading
    // is kept as unavailable, and any other failure gives a reading even without a name.
    if (status == ioreturn::kNotFound && !name) return std::nullopt;
    const auto value = status == ioreturn::kSuccess ? celsius(kelvin) : std::nullopt;
    SensorReading reading;
    reading.key = key;
    reading.name = name.value_or("Internal Apple SSD");
    reading.group = SensorGroup::storage;
    reading.celsius = value;
    reading.quality = value ? ReadingQuality::valid : ReadingQuality::unavailable;
    reading.mapping = std::string(storageMapping);
    reading.sampledAt = at;
    reading.dataType = "NVMe UInt16 LE · " + std::to_string(kelvin) + " K";
    // Two causes are told apart: the read itself failed, shown with its status in hex, or it
    // succeeded with a kelvin value that celsius() refused, such as 0.
    if (!value)
        reading.error = status != ioreturn::kSuccess ? "NVMe SMART недоступен: 0x" + statusHex(status)
                                                     : "NVMe SMART вернул неизвестную или недопустимую температуру";
    // Unlike the HID readings, a refused value is not kept here; it can be seen only as the kelvin
    // number in dataType.
    reading.rawCelsius = value;
    return reading;
}

// Returns the first device whose trimmed product name begins with "APPLE SSD" in any letter case,
// with its own spelling kept. Devices lacking the expected properties are passed over, and a
// failed listing counts the same as no match.
std::optional<std::string> StorageIdentity::read() {
    std::vector<storage::BlockStorageDevice> devices;
    if (storage::copyBlockStorageDevices(devices) != ioreturn::kSuccess) return std::nullopt;
    for (const auto& device : devices) {
        const auto characteristics = device.properties.find("Device Characteristics");
        if (characteristics == device.properties.end() || !characteristics->is_object()) continue;
        const auto product = characteristics->find("Product Name");
        if (product == characteristics->end() || !product->is_string()) continue;
        // Trimmed before the test too, so a name padded with blanks still qualifies.
        const auto name = trimmed(product->get<std::string>());
        static constexpr std::string_view prefix = "APPLE SSD";
        // The length test must come first: std::equal reads as many characters from name as the
        // prefix has.
        if (name.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin(), [](char p, char c) {
                return p == std::toupper(static_cast<unsigned char>(c));
            }))
            return name;
    }
    return std::nullopt;
}

// The register's scale is chosen from the chip text alone. A text that neither contains "Intel"
// nor starts with "Apple " gives no unit, and without a unit celsius() refuses every raw value.
std::optional<BatteryTemperature::Unit> BatteryTemperature::unit(const std::string& chip) {
    if (IntelThermalSensors::isIntel(chip)) return Unit::deciKelvin;
    if (chip.rfind("Apple ", 0) == 0) return Unit::centiCelsius;
    return std::nullopt;
}

std::optional<double> BatteryTemperature::celsius(std::optional<double> raw, std::optional<Unit> unit) {
    if (!raw || !unit || !std::isfinite(*raw) || *raw <= 0) return std::nullopt;
    // A raw 3031 is 29.95 °C in deciKelvin and 30.31 °C in centiCelsius. Both are believable, so
    // the range check cannot reveal a wrong unit and the unit has to be right beforehand.
    const double c = *unit == Unit::deciKelvin ? *raw / 10 - 273.15 : *raw / 100;
    if (!isPlausibleTemperature(c)) return std::nullopt;
    return c;
}

std::optional<double> BatteryTemperature::celsius(std::optional<double> centidegrees) {
    return celsius(centidegrees, Unit::centiCelsius);
}

std::optional<SensorReading> BatteryTemperature::read(const std::string& chip, Date at) {
    const auto service = registry::firstMatchingService(registry::kSmartBatteryClass);
    // No service means no reading at all. A service whose Temperature is missing or not a number
    // still gives one, marked unavailable.
    if (!service) return std::nullopt;
    std::optional<double> raw;
    if (const auto* temperature = service->property("Temperature"); temperature && temperature->is_number())
        raw = temperature->get<double>();
    return reading(chip, at, raw);
}

SensorReading BatteryTemperature::reading(const std::string& chip, Date at, std::optional<double> raw) {
    const auto batteryUnit = unit(chip);
    const auto value = celsius(raw, batteryUnit);
    const std::string text(unitText(batteryUnit));
    SensorReading reading;
    reading.key = key;
    reading.name = "Battery Gas Gauge";
    reading.group = SensorGroup::battery;
    reading.celsius = value;
    reading.quality = value ? ReadingQuality::valid : ReadingQuality::unavailable;
    reading.mapping =
        "Прямое Temperature из AppleSmartBattery (" + text + "); VirtualTemperature и SMC-термисторы не подставляются";
    reading.sampledAt = at;
    reading.dataType = "IORegistry " + text;
    if (!value) reading.error = "AppleSmartBattery.Temperature недоступна или не подтверждена";
    // Holds the converted value, not the register's number, so it is empty whenever celsius is.
    reading.rawCelsius = value;
    return reading;
}

} // namespace ostrel
