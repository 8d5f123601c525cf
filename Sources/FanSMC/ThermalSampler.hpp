#pragma once

// The daemon's temperatures: which SMC keys are CPU, GPU and other sensors on this Mac (chosen once at
// start and again after every wake), and one ThermalSnapshot per control tick over the device's
// connection, with the battery and internal-SSD temperatures when asked.
//
// No lock: shares its device's connection and, like the device, is confined to the daemon's
// "Ostrel.FanService" queue (or the updater's main flow).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FanControlCore/ThermalSnapshot.hpp"
#include "FanSMC/SMCFanDevice.hpp"

namespace ostrel {

class ThermalSampler {
public:
    static constexpr double validMinimum = 20;  // °C, included
    static constexpr double validMaximum = 125; // °C, included
    static constexpr std::array<std::string_view, 14> otherKeyTable{"TB0T", "TB1T", "TB2T", "TaLP", "TaRF",
                                                                    "TCHP", "TPSP", "Ts0P", "Ts1P", "TaLT",
                                                                    "TaRT", "TW0P", "TH0a", "TH0x"};
    static std::string_view batteryKey();
    static std::string_view storageKey();

    // Keeps a reference: `device` must outlive the sampler. Discovers at once.
    explicit ThermalSampler(SMCFanDevice& device);

    void discover();
    ThermalSnapshot sample(bool includeExtras) const;
    void read(const std::vector<std::string>& sensors, ThermalSnapshot& snapshot) const;

    // A reading as the snapshot takes it: below the range it is missing; above it the sensor is hot,
    // not broken, and enters at the range's top so that the thermal protection stays on.
    static std::optional<double> admitted(std::optional<double> celsius);

    const std::vector<std::string>& cpuKeys() const { return cpuKeys_; }
    const std::vector<std::string>& gpuKeys() const { return gpuKeys_; }
    const std::vector<std::string>& otherKeys() const { return otherKeys_; }

private:
    std::optional<double> battery() const;
    std::optional<double> storage() const;
    void readInto(const std::vector<std::string>& keys, ThermalSnapshot::Readings& into) const;

    SMCFanDevice& device_;
    mutable TQNVMeCache storage_; // the SSD's plug-in between ticks; dropped at every discovery
    std::vector<std::string> cpuKeys_;
    std::vector<std::string> gpuKeys_;
    std::vector<std::string> otherKeys_;
};

} // namespace ostrel
