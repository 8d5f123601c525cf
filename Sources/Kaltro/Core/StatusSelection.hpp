#pragma once

// Turns a stored status selection key into one number over the current rows or fans, and lists
// the temperature choices of the status source pickers. Pure functions: any thread.
//
// Keys: the six aggregate ids of `sources`; "highestExperimental"; "sensor:" + a row id; for the
// fan-speed slot "average", "highest" and "fan:" + a fan id in decimal. Anything else selects
// nothing.

#include "FanCore/MenuSensorProfile.hpp"
#include "FanCore/Telemetry.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct StatusSelection {
    struct Aggregate {
        std::string_view id;
        std::string_view title;
    };
    static constexpr std::array<Aggregate, 6> sources{{
        {"highest", "Highest"},
        {"highestCPU", "Highest CPU"},
        {"averageCPU", "Average CPU"},
        {"highestGPU", "Highest GPU"},
        {"averageGPU", "Average GPU"},
        {"averageComputer", "Average Computer"},
    }};

    struct Summary {
        std::optional<double> value;
        // Whether the value rests on a held rather than a current reading.
        bool approximate = false;

        bool operator==(const Summary&) const = default;
    };

    // One entry of a source picker.
    struct Choice {
        std::string id;
        std::string title;

        bool operator==(const Choice&) const = default;
    };

    // The temperature (°C) that `key` gives over the valid readings of `rows` at `at`.
    static Summary summary(std::string_view key, const std::vector<MenuTemperatureRow>& rows, Date at);
    // The fan speed that `key` gives.
    static std::optional<double> rpm(std::string_view key, const std::vector<FanReading>& fans);
    // The choices for a temperature slot's picker; a stored key that is not offered any more is
    // kept at the end, marked "(saved)" or "(unavailable)".
    static std::vector<Choice> menuTemperatureSources(const std::vector<MenuTemperatureRow>& rows,
                                                      const std::optional<std::string>& selectedSource,
                                                      bool includeExperimental, Date at);
};

} // namespace ostrel
