/*
 * Picks the SMC keys that carry temperatures on this machine and reads them into snapshots. The
 * constructor runs discover(), which fills three key lists; sample() walks those lists, and read()
 * adds single sensors requested by name. Values pass through admitted(), and a failed or rejected
 * read leaves its sensor out of the snapshot. A discover() meant to notice changed key types has
 * to follow the device's forgetAfterWake(), because type() answers from the device's key cache.
 */
#include "FanSMC/ThermalSampler.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "CSMC/CSMC.hpp"
#include "FanControlCore/FanControlIdentity.hpp"
#include "FanControlCore/FanThermalKeys.hpp"
#include "FanControlCore/IntelThermalSensors.hpp"
#include "Platform/Registry/Registry.hpp"

namespace ostrel {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

std::string_view ThermalSampler::batteryKey() {
    static const std::string_view key = MenuBarThermalPolicy::batteryKey;
    return key;
}

std::string_view ThermalSampler::storageKey() {
    static const std::string_view key = MenuBarThermalPolicy::storageKey;
    return key;
}

ThermalSampler::ThermalSampler(SMCFanDevice& device) : device_(device) { discover(); }

std::optional<double> ThermalSampler::admitted(std::optional<double> celsius) {
    // 19.9 is missing, 20 stays, and 130 enters as 125. Infinity counts as missing, not as hot.
    if (!celsius || !std::isfinite(*celsius) || *celsius < validMinimum) return std::nullopt;
    return std::min(*celsius, validMaximum);
}

void ThermalSampler::discover() {
    storage_ = {};
    const std::vector<std::string> listed = device_.allKeys();
    const std::set<std::string, std::less<>> available(listed.begin(), listed.end());
    auto temperature = [&](const std::string& key) {
        // With a listing, an absent key is rejected without asking the SMC. An empty listing says
        // nothing about which keys exist, so each key is then probed by its type.
        if (!available.empty() && available.count(key) == 0) return false;
        std::optional<std::string> type = device_.type(key);
        return type && FanThermalKeys::isTemperatureType(*type);
    };

    std::vector<std::string> cpu;
    std::vector<std::string> gpu;
    if (device_.isIntel()) {
        // Candidates come only from the listing here, so an empty listing leaves the CPU and GPU
        // lists empty.
        for (const std::string& key : listed) {
            if (IntelThermalSensors::cpuName(key) && temperature(key)) cpu.push_back(key);
            if (IntelThermalSensors::gpuName(key) && temperature(key)) gpu.push_back(key);
        }
    } else {
        FanThermalKeys::Inventory inventory = FanThermalKeys::inventory(device_.chip(), device_.model(), std::nullopt);
        std::vector<std::string> cpuCandidates = inventory.cpu;
        for (const std::string& key : listed) {
            // "Te0" keys are always added to the inventory's own; the wider "Tp" and "Te" prefixes
            // apply only when the inventory knows no CPU keys. With a filled inventory, a listed
            // "Te05" is added and "Tp01" is not.
            if (startsWith(key, "Te0") || (inventory.cpu.empty() && (startsWith(key, "Tp") || startsWith(key, "Te"))))
                cpuCandidates.push_back(key);
        }
        std::vector<std::string> gpuCandidates = inventory.gpu;
        if (inventory.gpu.empty()) {
            for (const std::string& key : listed) {
                if (startsWith(key, "Tg")) gpuCandidates.push_back(key);
            }
        }
        // Each candidate is probed once, however many rules named it.
        std::set<std::string> seen;
        for (const std::string& key : cpuCandidates) {
            if (seen.insert(key).second && temperature(key)) cpu.push_back(key);
        }
        // Cleared so that a key already tried for the CPU can still be tried for the GPU.
        seen.clear();
        for (const std::string& key : gpuCandidates) {
            if (seen.insert(key).second && temperature(key)) gpu.push_back(key);
        }
    }
    // Gives a fixed order whatever order the SMC lists its keys in, and removes repeats on the
    // Intel path, which has no seen set.
    auto tidy = [](std::vector<std::string>& keys) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    };
    tidy(cpu);
    tidy(gpu);
    // Replaced only after all CPU and GPU probes are done, so an exception during probing leaves
    // the earlier lists intact.
    cpuKeys_ = std::move(cpu);
    gpuKeys_ = std::move(gpu);
    otherKeys_.clear();
    for (std::string_view key : otherKeyTable) {
        if (temperature(std::string(key))) otherKeys_.emplace_back(key);
    }
}

void ThermalSampler::readInto(const std::vector<std::string>& keys, ThermalSnapshot::Readings& into) const {
    for (const std::string& key : keys) {
        if (std::optional<double> celsius = admitted(device_.read(key))) into[key] = *celsius;
    }
}

ThermalSnapshot ThermalSampler::sample(bool includeExtras) const {
    ThermalSnapshot snapshot;
    readInto(cpuKeys_, snapshot.cpu);
    readInto(gpuKeys_, snapshot.gpu);
    if (includeExtras) {
        readInto(otherKeys_, snapshot.other);
        // Battery and SSD temperatures come from the registry and the NVMe interface, not from SMC
        // keys, so they are fetched only on request.
        if (std::optional<double> celsius = battery()) snapshot.other[std::string(batteryKey())] = *celsius;
        if (std::optional<double> celsius = storage()) snapshot.other[std::string(storageKey())] = *celsius;
    }
    return snapshot;
}

void ThermalSampler::read(const std::vector<std::string>& sensors, ThermalSnapshot& snapshot) const {
    for (const std::string& key : sensors) {
        // Sensors already in the snapshot are not read again, so this can follow sample() cheaply,
        // and a repeated name costs nothing once it has a value.
        if (snapshot.cpu.count(key) || snapshot.gpu.count(key) || snapshot.other.count(key)) continue;
        std::optional<double> celsius;
        if (key == batteryKey()) {
            celsius = battery();
        } else if (key == storageKey()) {
            celsius = storage();
        } else if (key.size() == 4) {
            // The type is checked before the value, so a four-character key of another kind, such
            // as a fan speed, cannot enter as a temperature.
            std::optional<std::string> type = device_.type(key);
            if (type && FanThermalKeys::isTemperatureType(*type)) celsius = admitted(device_.read(key));
        }
        if (celsius) snapshot.other[key] = *celsius;
    }
}

std::optional<double> ThermalSampler::battery() const {
    std::optional<registry::RegistryEntry> entry = registry::firstMatchingService(registry::kSmartBatteryClass);
    if (!entry) return std::nullopt;
    const json::Json* property = entry->property("Temperature");
    if (!property || !property->is_number()) return std::nullopt;
    const double raw = property->get<double>();
    // The scale differs by platform: on Intel 3031 means tenths of a kelvin, 303.1 - 273.15 =
    // 29.95 °C; elsewhere 3015 means hundredths of a degree, 30.15 °C.
    return admitted(device_.isIntel() ? raw / 10 - 273.15 : raw / 100);
}

std::optional<double> ThermalSampler::storage() const {
    double celsius = 0;
    std::uint16_t kelvin = 0;
    // Both extremes are treated as no reading. Without the upper test, 65535 would be capped by
    // admitted() and appear as an SSD at 125 °C.
    if (tq_nvme_temperature(&celsius, &kelvin, &storage_) != ioreturn::kSuccess || kelvin == 0 || kelvin == 65535)
        return std::nullopt;
    // Computed from the whole kelvin value, not from the celsius output: 310 gives 36.85 °C.
    return admitted(kelvin - 273.15);
}

} // namespace ostrel
