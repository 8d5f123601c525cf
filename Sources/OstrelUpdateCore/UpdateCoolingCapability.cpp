/*
 * Turns a fan list or a stored record into checked speed limits, then judges later fan states
 * against them. The fan checks build a second capability from the fans they are given, so a
 * malformed list fails by the constructor's own rules before limits are compared. Separately, it
 * picks the temperature to report from sensor readings and withholds it when too few sensors
 * answered.
 */
#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"

#include <algorithm>
#include <cmath>

#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

using update::idsAreIndexes;
using update::maximumFans;
using update::sortedById;

namespace {

constexpr double fanSpeedCeiling = 16383;

} // namespace

UpdateCoolingCapability::UpdateCoolingCapability(const std::vector<ControlledFan>& fans) {
    // Sorting makes position i belong to fan i, so the same fans in another order give an equal
    // capability. Ids 1, 0 pass; 0, 2 and 1, 1 do not.
    auto sorted = sortedById(fans);
    if (sorted.size() > maximumFans || !idsAreIndexes(sorted)) throw UpdateFailure(unverifiedFans);
    for (const auto& fan : sorted) {
        if (!fan.valid() || (fan.mode != 0 && fan.mode != 1)) throw UpdateFailure(unverifiedFans);
        minimums_.push_back(fan.minimum);
        maximums_.push_back(fan.maximum);
    }
}

UpdateCoolingCapability::UpdateCoolingCapability(const json::Json& record) {
    auto minimums = update::numbers(record, "fan_minimums");
    auto maximums = update::numbers(record, "fan_maximums");
    if (!minimums || !maximums || minimums->size() != maximums->size() || maximums->size() > maximumFans)
        throw UpdateFailure(invalidRecord);
    for (std::size_t i = 0; i < maximums->size(); ++i) {
        double low = (*minimums)[i], high = (*maximums)[i];
        // Stated as what must hold and then negated, so a NaN, which fails every comparison here,
        // is refused. Limits 1200 and 6000 pass, equal limits do not.
        if (!(low >= 0 && low < high && high <= fanSpeedCeiling)) throw UpdateFailure(invalidRecord);
    }
    minimums_ = std::move(*minimums);
    maximums_ = std::move(*maximums);
}

json::Json UpdateCoolingCapability::record() const {
    json::Json out = json::Json::object();
    json::put(out, "fan_minimums", minimums_);
    json::put(out, "fan_maximums", maximums_);
    return out;
}

bool UpdateCoolingCapability::matches(const std::vector<ControlledFan>& fans) const {
    // Only UpdateFailure counts as "no match"; other exceptions pass through.
    try {
        return UpdateCoolingCapability(fans) == *this;
    } catch (const UpdateFailure&) {
        return false;
    }
}

void UpdateCoolingCapability::requireMatching(const std::vector<ControlledFan>& fans) const {
    if (UpdateCoolingCapability(fans) != *this) throw UpdateFailure(fansChanged);
}

bool UpdateCoolingCapability::forcedNearMaximum(const std::vector<ControlledFan>& fans, double share,
                                                bool floorAtMinimum) const {
    if (!matches(fans)) return false;
    return std::all_of(fans.begin(), fans.end(), [&](const ControlledFan& fan) {
        // With limits 2000 and 6000, spinning() asks for at least 4800 rpm and maximum() for 5700.
        // With limits 5000 and 6000 the minimum takes over in spinning(), which then asks for
        // 5000.
        double floor = floorAtMinimum ? std::max(fan.minimum, share * fan.maximum) : share * fan.maximum;
        // The target may not exceed the maximum and must lie less than 10 below it: for 6000,
        // above 5990 and up to 6000.
        return fan.mode == 1 && fan.target > 0 && fan.target >= fan.minimum && fan.target <= fan.maximum &&
               std::fabs(fan.target - fan.maximum) < 10 && fan.actual > 0 && fan.actual >= floor;
    });
}

bool UpdateCoolingCapability::spinning(const std::vector<ControlledFan>& fans) const {
    return forcedNearMaximum(fans, 0.8, true);
}

bool UpdateCoolingCapability::maximum(const std::vector<ControlledFan>& fans) const {
    // The shared rule holds for an empty fan list, so without this line a fanless Mac would count
    // as running at maximum. spinning() does return true there.
    if (passive()) return false;
    return forcedNearMaximum(fans, 0.95, false);
}

void UpdateCoolingCapability::requireHelper(const FanHelperStatus& status, std::int64_t build) const {
    // Readiness is checked first, so its error is the one thrown when the fans differ as well.
    UpdateReadiness::validate(status, build, passive());
    requireMatching(status.fans);
}

void UpdateCoolingCapability::requireOwnedOrNative(const FanHelperStatus& status) const {
    requireMatching(status.fans);
    // While the daemon is controlling, forced fans are its own. Otherwise one fan out of mode 0 is
    // enough to refuse.
    if (passive() || status.controlling) return;
    for (const auto& fan : status.fans)
        if (fan.mode != 0) throw UpdateFailure(anotherController);
}

std::optional<double> UpdateThermalCoverage::hottest(
    const std::vector<std::string>& cpuKeys, const std::vector<std::string>& gpuKeys,
    const std::vector<std::string>& extraKeys, const std::function<std::optional<double>(const std::string&)>& read) {
    // Every key is read before anything is decided, so the reader sees the same calls every time.
    auto counted = [&](const std::vector<std::string>& keys) {
        std::vector<double> out;
        for (const auto& key : keys) {
            auto celsius = read(key);
            if (celsius && std::isfinite(*celsius) && *celsius >= 20 && *celsius <= 150) out.push_back(*celsius);
        }
        return out;
    };
    auto cpu = counted(cpuKeys);
    auto gpu = counted(gpuKeys);
    auto extra = counted(extraKeys);

    std::optional<double> highest;
    for (const auto* group : {&cpu, &gpu, &extra})
        for (double celsius : *group)
            if (!highest || celsius > *highest) highest = celsius;

    // Heat is reported before coverage is considered: with a silent CPU, a GPU at 90 gives 90,
    // while a GPU at 70 gives nothing.
    if (highest && *highest >= 85) return highest;
    // Extra keys never block a result but can supply it: CPU 60, no GPU keys and an extra reading
    // of 65 give 65.
    if (cpuKeys.empty() || cpu.empty() || (!gpuKeys.empty() && gpu.empty())) return std::nullopt;
    return highest;
}

} // namespace ostrel
