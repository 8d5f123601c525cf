#pragma once

// The HID event system's temperature services (Apple silicon), served by the simulated Mac.
// Stateless calls over the shared machine channel; safe from any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::hid {

inline constexpr int kUsagePageVendor = 0xFF00;
inline constexpr int kUsageTemperatureSensor = 5;
inline constexpr int kEventTypeTemperature = 15;
inline constexpr std::uint32_t kTemperatureLevelField = 0xF0000;

struct ServiceClient {
    std::uint64_t handle = 0;
    json::Json product;                     // the "Product" property as the service has it (any type)
    std::optional<std::int64_t> registryID; // absent when the service offers none
};

class EventSystemClient {
public:
    // Fails (nullopt) when the event system cannot be reached; the caller may try again later.
    static std::optional<EventSystemClient> create();

    void setMatching(int primaryUsagePage, int primaryUsage);

    // The services that match; nullopt when the list cannot be copied.
    std::optional<std::vector<ServiceClient>> copyServices() const;

    // The temperature event's level field (°C) of each service, in order; an absent entry is a
    // service without a temperature event. One round trip for the whole list.
    std::vector<std::optional<double>> copyTemperatures(const std::vector<ServiceClient>& services) const;

private:
    EventSystemClient() = default;
    int usagePage_ = 0;
    int usage_ = 0;
};

} // namespace ostrel::hid
