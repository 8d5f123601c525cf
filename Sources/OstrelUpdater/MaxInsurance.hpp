#pragma once

// The updater's own view of the cooling hardware, read straight from the SMC over one connection it
// keeps for its life: the fans with their limits and modes and the hottest CPU/GPU temperature; and
// the Max hold, which forces every fan to its maximum under the fan ownership marker and reads them
// back. The first insurance of a process fixes the host's `insuranceCapability`; every later one must
// find the same limits.
//
// Confinement: one thread (the updater's main thread). Not copyable; closes its connection when
// destroyed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "OstrelUpdater/CoolingContext.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::updater {

class MaxInsurance {
public:
    static constexpr const char* readbackUnavailable = "Independent cooling readback is unavailable.";
    static constexpr const char* limitsChanged = "Independent cooling limits changed.";
    static constexpr const char* inventoryUnavailable = "Independent thermal inventory is unavailable.";
    static constexpr const char* cpuTemperaturesUnavailable =
        "Independent mapped CPU temperatures are unavailable; update postponed.";
    static constexpr const char* fanCountUnavailable = "Independent fan count is unavailable.";
    static constexpr const char* fanModeUnavailable = "Independent fan mode is unavailable.";
    static constexpr const char* unexpectedManualOwner = "Native-only cooling acquired an unexpected manual owner.";
    static constexpr const char* identityUnavailable = "Cooling platform identity is unavailable.";
    static constexpr const char* identityChanged = "Cooling platform identity changed.";
    static constexpr double holdTimeout = 3.0;

    // Throws UpdateFailure, or the capability's error.
    explicit MaxInsurance(CoolingContext& context);
    ~MaxInsurance();
    MaxInsurance(const MaxInsurance&) = delete;
    MaxInsurance& operator=(const MaxInsurance&) = delete;

    const UpdateCoolingCapability& capability() const { return *capability_; }
    bool isIntel() const { return isIntel_; }
    const std::string& model() const { return model_; }
    const std::vector<std::string>& cpuKeys() const { return cpuKeys_; }
    const std::vector<std::string>& gpuKeys() const { return gpuKeys_; }
    const std::vector<std::string>& extraKeys() const { return extraKeys_; }

    // The hottest valid CPU/GPU temperature in °C.
    std::optional<double> hottest() const;
    // Every fan at Max under the ownership marker (native-only: only the check that none is forced).
    void hold();
    // The cooling sample: the capability record with "at", "passive", "nativeSystemOnly",
    // "maximum", "spinning" and, as far as known, "fan_modes", "fan_targets", "fan_rpm", "temperature".
    json::Json sample() const;
    bool spinning() const;
    // The fans over this insurance's own connection. Throws UpdateFailure.
    std::vector<ControlledFan> readFans() const { return readFans(c_, isIntel_, model_); }

    // A sysctl text by name. Throws UpdateFailure.
    static std::string text(const char* name);
    // Every fan by index. Throws UpdateFailure.
    static std::vector<ControlledFan> readFans(std::uint32_t connection, bool isIntel, const std::string& model);
    // A key's value; NaN when it cannot be read or decoded.
    static double read(std::uint32_t connection, const char* key);

private:
    bool nativeOnly() const;

    CoolingContext& context_;
    std::uint32_t c_ = 0;
    std::optional<UpdateCoolingCapability> capability_;
    bool isIntel_ = false;
    std::string model_;
    std::vector<std::string> cpuKeys_;
    std::vector<std::string> gpuKeys_;
    std::vector<std::string> extraKeys_;
};

} // namespace ostrel::updater
