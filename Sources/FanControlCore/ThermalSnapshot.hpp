#pragma once

// One tick's temperatures and the rule evaluator that turns them into fan percentages.
// ThermalSnapshot is a plain value (any thread). FanRuleEvaluator is owned by a FanEngine and
// confined to its owner's thread (the daemon's "Ostrel.FanService" queue); it has no lock.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FanControlCore/FanPolicy.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace ostrel {

struct ThermalSnapshot {
    using Readings = std::map<std::string, double, std::less<>>; // sensor key -> °C

    Readings cpu;
    Readings gpu;
    Readings other;

    struct Reading {
        std::string key;
        double celsius = 0;
        friend bool operator==(const Reading&, const Reading&) = default;
    };

    static constexpr std::array<std::string_view, 6> aggregates{"highest",    "highestCPUGPU", "highestCPU",
                                                                "averageCPU", "highestGPU",    "averageGPU"};
    static constexpr std::string_view sensorPrefix = "sensor:";
    static constexpr std::size_t maximumSensorKeyBytes = 48;

    // The value of a rule source, or empty when it has none.
    std::optional<double> value(std::string_view source) const;

    // "Highest" skips readings that are not finite: such a reading cannot be ordered and must not
    // hide a hot sensor behind it. Empty when no finite reading is left.
    std::optional<double> highestCPU() const;
    std::optional<double> highestGPU() const;
    std::optional<double> highestCPUGPU() const;
    // The hottest finite CPU or GPU reading with its key; a CPU reading wins a tie.
    std::optional<Reading> hottest() const;

    static bool isKnownSource(std::string_view source);

    friend bool operator==(const ThermalSnapshot&, const ThermalSnapshot&) = default;
};

class FanRuleEvaluator {
public:
    static constexpr double hysteresis = 5.0;

    FanRuleEvaluator() = default;

    // One percentage per given fan id (0 where no firing rule applies). A rule that fired stays on
    // until its source is no longer above threshold minus `hysteresis`; a changed rule list starts over.
    std::map<std::int64_t, std::int64_t> evaluate(const std::vector<FanCurveRule>& rules, const ThermalSnapshot& thermal,
                                                  const std::vector<std::int64_t>& fanIDs);
    void reset();

    const std::set<Uuid>& active() const { return active_; }
    const std::vector<FanCurveRule>& previous() const { return previous_; }

private:
    std::set<Uuid> active_;
    std::vector<FanCurveRule> previous_;
};

} // namespace ostrel
