#pragma once

// The per-tick fan decision: thermal protection first, then the policy, then a ramp towards each
// fan's goal. FanEngine is mutable and has no lock: its owner (the daemon's "Ostrel.FanService"
// queue) is the only thread that may call it. FanCommand is a plain value; FanLeaseClock::now() may
// be called from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "FanControlCore/FanPolicy.hpp"
#include "FanControlCore/ThermalSnapshot.hpp"

namespace ostrel {

struct FanCommand {
    enum class Kind { manual, system };

    Kind kind = Kind::system;
    std::map<std::int64_t, double> targets; // manual only: fan id -> rpm; an unlisted fan gets no target

    static FanCommand manual(std::map<std::int64_t, double> targets) { return {Kind::manual, std::move(targets)}; }
    static FanCommand system() { return {}; }
    bool isManual() const { return kind == Kind::manual; }

    friend bool operator==(const FanCommand&, const FanCommand&) = default;
};

class FanEngine {
public:
    struct Limits {
        double protectAbove = 95;        // °C: protection on at or above
        double protectReleaseBelow = 85; // °C: protection held while at or above
        double unknownGraceSeconds = 5;  // s without CPU/GPU readings before handing over
        friend bool operator==(const Limits&, const Limits&) = default;
    };

    enum class Reason { system, fixed, rules, rulesIdle, protection, temperatureUnknown, noFans };

    explicit FanEngine(Limits limits);

    // `now` is the caller's monotonic clock in seconds; the engine only subtracts it. Never fails.
    FanCommand decide(const FanPolicy& policy, const ThermalSnapshot& thermal, const std::vector<ControlledFan>& fans,
                      double now);

    // The next decision ramps from the fans' actual speeds with a one-second step.
    void resetRamp();

    // The speed a percentage means for a fan, within its allowed minimum and maximum.
    static double rpm(std::int64_t percent, const ControlledFan& fan);

    const Limits& limits() const { return limits_; }
    bool protecting() const { return protecting_; }
    Reason reason() const { return reason_; }
    bool temperatureUnknown() const { return reason_ == Reason::temperatureUnknown; }

private:
    FanCommand handOver(Reason reason);

    Limits limits_;
    bool protecting_ = false;
    Reason reason_ = Reason::system;
    std::optional<double> lastValidAt_;
    FanRuleEvaluator rules_;
    std::map<std::int64_t, double> commanded_; // the last manual targets: where the next ramp starts
    std::optional<double> lastTick_;
};

std::string_view rawValue(FanEngine::Reason reason);
std::optional<FanEngine::Reason> fanEngineReasonFromRawValue(std::string_view raw);

// The fan-control core's monotonic clock.
struct FanLeaseClock {
    // CLOCK_MONOTONIC_RAW in seconds.
    static double now();
};

} // namespace ostrel
