#pragma once

// Names every temperature sensor: display name, group and a note on how sure its placement is,
// by SMC key (per model and chip) or by HID product. Pure functions over constant tables; any
// thread may call them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FanCore/Telemetry.hpp"

namespace ostrel {

struct SensorDescriptor {
    std::string name;
    SensorGroup group = SensorGroup::other;
    std::string mapping;

    bool operator==(const SensorDescriptor&) const = default;
};

struct CPUKeyLists {
    std::vector<std::string> efficiency;
    std::vector<std::string> performance;
};

struct SensorCatalog {
    // The model whose sensors are placed by hand; others are named by the general tables.
    static constexpr std::string_view mac145 = "Mac14,5";

    // Core key lists; a key's position (from 1) is its core number.
    static constexpr std::array<std::string_view, 4> m2Efficiency{"Tp1h", "Tp1t", "Tp1p", "Tp1l"};
    static constexpr std::array<std::string_view, 8> m2Performance{"Tp01", "Tp05", "Tp09", "Tp0D",
                                                                   "Tp0X", "Tp0b", "Tp0f", "Tp0j"};
    static constexpr std::array<std::string_view, 4> m2Max14Efficiency{"Tp05", "Tp0b", "Tp1F", "Tp1l"};
    static constexpr std::array<std::string_view, 8> m2Max14Performance{"Tp01", "Tp09", "Tp0X", "Tp0f",
                                                                        "Tp1B", "Tp1J", "Tp1h", "Tp1p"};

    static SensorDescriptor descriptor(const std::string& key, const std::string& model, const std::string& chip);
    static SensorDescriptor hidDescriptor(const std::string& product);
    static CPUKeyLists cpuKeys(const std::string& model);
    // absent → unavailable; finite and 0 < v ≤ 150 → valid; anything else → invalid.
    static ReadingQuality temperatureQuality(std::optional<double> value);
};

// The plausibility rule every application-side temperature shares.
inline bool isPlausibleTemperature(double value) { return value > 0 && value <= 150; }

} // namespace ostrel
