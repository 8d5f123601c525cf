/*
 * Answers questions about one tick's temperatures and turns a rule list into one percentage per
 * fan. The evaluator hands each rule's source to the snapshot, which works out an aggregate or
 * looks up a single sensor, and compares the answer with the rule's threshold. The snapshot keeps
 * nothing between calls, but the evaluator remembers which rules are on and the list they came
 * from. Successive ticks must therefore go through the same evaluator object, or the hysteresis is
 * lost.
 */
#include "FanControlCore/ThermalSnapshot.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace ostrel {

namespace {

using Entry = const ThermalSnapshot::Readings::value_type*;

// The running maximum over the maps in the order given, replaced only by a strictly greater finite
// reading, so the first of equal readings stays.
Entry highestEntry(std::initializer_list<const ThermalSnapshot::Readings*> maps) {
    // Points into the snapshot's own maps, so callers copy what they need before the snapshot can
    // go away.
    Entry best = nullptr;
    for (const auto* readings : maps)
        for (const auto& entry : *readings)
            if (std::isfinite(entry.second) && (best == nullptr || entry.second > best->second)) best = &entry;
    return best;
}

std::optional<double> highest(std::initializer_list<const ThermalSnapshot::Readings*> maps) {
    Entry best = highestEntry(maps);
    if (best == nullptr) return std::nullopt;
    return best->second;
}

// Every reading counts, as a mean should: one that is not a number makes the mean not a number,
// which then fires no rule.
std::optional<double> average(const ThermalSnapshot::Readings& readings) {
    if (readings.empty()) return std::nullopt;
    double sum = 0;
    for (const auto& entry : readings) sum += entry.second;
    return sum / static_cast<double>(readings.size());
}

} // namespace

std::optional<double> ThermalSnapshot::value(std::string_view source) const {
    if (source == "highest") return highest({&cpu, &gpu, &other});
    if (source == "highestCPUGPU") return highestCPUGPU();
    if (source == "highestCPU") return highestCPU();
    if (source == "averageCPU") return average(cpu);
    if (source == "highestGPU") return highestGPU();
    if (source == "averageGPU") return average(gpu);
    // A single sensor is returned as it stands, without the finite filter of "highest". The maps
    // are searched in the order cpu, gpu, other, and the first one holding the key answers. An
    // unknown key gives no value.
    if (source.starts_with(sensorPrefix)) {
        auto key = source.substr(sensorPrefix.size());
        for (const auto* readings : {&cpu, &gpu, &other}) {
            auto it = readings->find(key);
            if (it != readings->end()) return it->second;
        }
    }
    return std::nullopt;
}

std::optional<double> ThermalSnapshot::highestCPU() const { return highest({&cpu}); }

std::optional<double> ThermalSnapshot::highestGPU() const { return highest({&gpu}); }

std::optional<double> ThermalSnapshot::highestCPUGPU() const { return highest({&cpu, &gpu}); }

std::optional<ThermalSnapshot::Reading> ThermalSnapshot::hottest() const {
    Entry best = highestEntry({&cpu, &gpu});
    if (best == nullptr) return std::nullopt;
    return Reading{best->first, best->second};
}

bool ThermalSnapshot::isKnownSource(std::string_view source) {
    if (std::find(aggregates.begin(), aggregates.end(), source) != aggregates.end()) return true;
    if (!source.starts_with(sensorPrefix)) return false;
    // Only the form is checked, not whether the sensor exists: "sensor:" alone has 0 key bytes and
    // is refused, 48 bytes pass and 49 do not.
    auto keyBytes = source.size() - sensorPrefix.size();
    return keyBytes >= 1 && keyBytes <= maximumSensorKeyBytes;
}

// --- FanRuleEvaluator

std::map<std::int64_t, std::int64_t> FanRuleEvaluator::evaluate(const std::vector<FanCurveRule>& rules,
                                                                const ThermalSnapshot& thermal,
                                                                const std::vector<std::int64_t>& fanIDs) {
    // Any edit or reordering drops every rule back to its plain threshold.
    if (rules != previous_) {
        active_.clear();
        previous_ = rules;
    }
    std::map<std::int64_t, std::int64_t> result;
    // Every requested fan gets an entry up front, so a fan that no rule reaches still comes out as
    // 0. A repeated id yields one entry.
    for (auto id : fanIDs) result.emplace(id, 0);

    for (const auto& rule : rules) {
        auto value = thermal.value(rule.source);
        bool fires = false;
        if (value) {
            double v = *value;
            // With aboveCelsius 70 a rule starts at 70.1, or at exactly 70 when inclusive. Once
            // on, it holds at 65.1 and ends at exactly 65, inclusive or not.
            if (active_.contains(rule.id)) fires = v > rule.aboveCelsius - hysteresis;
            else fires = rule.inclusive ? v >= rule.aboveCelsius : v > rule.aboveCelsius;
        }
        if (!fires) {
            // A source without a value ends the rule too, so after one tick with a missing sensor
            // the full threshold must be reached again.
            active_.erase(rule.id);
            continue;
        }
        active_.insert(rule.id);
        for (auto id : fanIDs) {
            if (!rule.applies(id)) continue;
            auto& percentage = result[id];
            // The strongest firing rule wins whatever the list order: 40 and 70 on one fan give
            // 70. Starting from 0, the result is never negative.
            percentage = std::max(percentage, rule.percentage);
        }
    }
    return result;
}

void FanRuleEvaluator::reset() {
    active_.clear();
    previous_.clear();
}

} // namespace ostrel
