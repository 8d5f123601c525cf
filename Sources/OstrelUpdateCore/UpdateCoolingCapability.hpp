#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

// The fingerprint of a Mac's fans during an update: the minimum and maximum speed of fan 0, 1, …
// Both constructors enforce the invariants (equal lengths, at most 8 fans, finite values with
// 0 ≤ minimum < maximum ≤ 16383), so every value of this type is sound. A plain value: any thread.
class UpdateCoolingCapability {
public:
    static constexpr const char* unverifiedFans = "Independent fan capability could not be verified.";
    static constexpr const char* invalidRecord = "Invalid protected cooling capability.";
    static constexpr const char* fansChanged = "Fan identities or limits changed during the update.";
    static constexpr const char* anotherController =
        "Another controller may own cooling. Quit it before updating Ostrel.";

    // From a fan list (ids exactly 0…n−1 in any order, every fan valid and in mode 0 or 1); an empty
    // list is the passive capability. Throws UpdateFailure(unverifiedFans).
    explicit UpdateCoolingCapability(const std::vector<ControlledFan>& fans);
    // From a record {"fan_minimums", "fan_maximums"}. Throws UpdateFailure(invalidRecord).
    explicit UpdateCoolingCapability(const json::Json& record);

    const std::vector<double>& minimums() const { return minimums_; }
    const std::vector<double>& maximums() const { return maximums_; }
    std::size_t count() const { return maximums_.size(); }
    bool passive() const { return maximums_.empty(); }
    // {"fan_minimums": […], "fan_maximums": […]}
    json::Json record() const;

    // Throws the constructor's error, or UpdateFailure(fansChanged) for other fans or limits.
    void requireMatching(const std::vector<ControlledFan>& fans) const;
    // Every fan forced near its maximum and turning at 80 % of it (and at least its minimum).
    bool spinning(const std::vector<ControlledFan>& fans) const;
    // Every fan forced near its maximum and turning at 95 % of it; never for a passive capability.
    bool maximum(const std::vector<ControlledFan>& fans) const;
    // The restarted daemon is ready for `build` and sees these very fans.
    void requireHelper(const FanHelperStatus& status, std::int64_t build) const;
    // Nobody but the daemon or macOS drives the fans.
    void requireOwnedOrNative(const FanHelperStatus& status) const;

    friend bool operator==(const UpdateCoolingCapability&, const UpdateCoolingCapability&) = default;

private:
    bool matches(const std::vector<ControlledFan>& fans) const;
    // The spinning rule with `share` of the maximum as the speed floor (and the minimum too when asked).
    bool forcedNearMaximum(const std::vector<ControlledFan>& fans, double share, bool floorAtMinimum) const;

    std::vector<double> minimums_;
    std::vector<double> maximums_;
};

// The temperature the updater records while it holds cooling. Stateless; any thread.
struct UpdateThermalCoverage {
    UpdateThermalCoverage() = delete;

    // Reads every key (CPU, then GPU, then extra) once; counts finite readings from 20 to 150 °C.
    // A counted 85 °C or more is returned whatever the coverage; otherwise the hottest reading only
    // when the CPU (and, when it has keys, the GPU) gave one.
    static std::optional<double> hottest(const std::vector<std::string>& cpuKeys, const std::vector<std::string>& gpuKeys,
                                         const std::vector<std::string>& extraKeys,
                                         const std::function<std::optional<double>(const std::string&)>& read);
};

} // namespace ostrel
