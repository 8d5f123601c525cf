#pragma once

// The power source that currently provides power: from the simulated Mac when it answers, otherwise
// from /sys/class/power_supply. Read on the application's main thread at every sample, so each reading
// is one request to the machine or a few small sysfs reads. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::power {

inline constexpr std::string_view kIOPMACPowerKey = "AC Power";
inline constexpr std::string_view kIOPMBatteryPowerKey = "Battery Power";

struct PowerSourcesInfo {
    std::string providingType; // kIOPMACPowerKey or kIOPMBatteryPowerKey
};

// Nothing when no source says anything.
std::optional<PowerSourcesInfo> IOPSCopyPowerSourcesInfo();
// The type of the source that provides power; nothing without information.
std::optional<std::string> IOPSGetProvidingPowerSourceType(const std::optional<PowerSourcesInfo>& info);

// A mains supply online gives "AC Power", else a discharging battery "Battery Power", else nothing.
std::optional<std::string> providingTypeFromPowerSupplies(const std::filesystem::path& folder);

} // namespace ostrel::power
