#pragma once

// The I/O registry: the first service of a class and its properties (the battery's
// "AppleSmartBattery" entry), served by the simulated Mac. Safe from any thread.

#include <optional>
#include <string_view>

#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::registry {

inline constexpr const char* kSmartBatteryClass = "AppleSmartBattery";

struct RegistryEntry {
    json::Json properties = json::Json::object();

    // A property by name; nullptr when absent.
    const json::Json* property(std::string_view name) const;
};

// The first service matching the class; nullopt when there is none or the machine is gone.
std::optional<RegistryEntry> firstMatchingService(std::string_view className);

} // namespace ostrel::registry
