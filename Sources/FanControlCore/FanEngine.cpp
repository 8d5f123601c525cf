/*
 * Decides once per tick what the fans should do. decide() drops invalid fans, updates the thermal
 * protection, asks the policy for a percentage per fan and moves each speed a limited step towards
 * its goal. The targets it returns are kept in commanded_ as the start of the next ramp, so a
 * decision depends on the ones before it. handOver() gives the fans to the system and forgets
 * those targets.
 */
#include "FanControlCore/FanEngine.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

namespace ostrel {

namespace {

// Both lookups search this table; a Reason without a row would get an empty name from rawValue()
// and could not be read back.
constexpr std::array<std::pair<FanEngine::Reason, std::string_view>, 7> kReasonNames{{
    {FanEngine::Reason::system, "system"},
    {FanEngine::Reason::fixed, "fixed"},
    {FanEngine::Reason::rules, "rules"},
    {FanEngine::Reason::rulesIdle, "rulesIdle"},
    {FanEngine::Reason::protection, "protection"},
    {FanEngine::Reason::temperatureUnknown, "temperatureUnknown"},
    {FanEngine::Reason::noFans, "noFans"},
}};

constexpr double kFirstStepSeconds = 1;
constexpr double kLongestStepSeconds = 5;

} // namespace

std::string_view rawValue(FanEngine::Reason reason) {
    for (const auto& [value, name] : kReasonNames)
        if (value == reason) return name;
    return {};
}

std::optional<FanEngine::Reason> fanEngineReasonFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : kReasonNames)
        if (name == raw) return value;
    return std::nullopt;
}

FanEngine::FanEngine(Limits limits) : limits_(limits) {}

FanCommand FanEngine::decide(const FanPolicy& policy, const ThermalSnapshot& thermal,
                             const std::vector<ControlledFan>& fans, double now) {
    // A long gap (or a clock that cannot be compared) allows at most a five-second step, and a
    // clock that went backwards none, so a stall never turns into a jump.
    double dt = kFirstStepSeconds;
    if (lastTick_) {
        double elapsed = now - *lastTick_;
        dt = elapsed < kLongestStepSeconds ? std::max(elapsed, 0.0) : kLongestStepSeconds;
    }
    // Stored ahead of the early returns, so that time spent handed over is not counted in the
    // first ramp step afterwards.
    lastTick_ = now;

    std::vector<const ControlledFan*> valid;
    valid.reserve(fans.size());
    for (const auto& fan : fans)
        if (fan.valid()) valid.push_back(&fan);
    if (valid.empty()) return handOver(Reason::noFans);

    // Readings that are not finite are left out: they must neither end the protection nor hide a
    // hot sensor. A snapshot with only such readings counts as one without readings.
    if (auto hottest = thermal.highestCPUGPU()) {
        lastValidAt_ = now;
        // Two thresholds keep the protection from flickering: with the default limits it starts at
        // 95, still holds at 90 and ends at 84.
        protecting_ = protecting_ ? *hottest >= limits_.protectReleaseBelow : *hottest >= limits_.protectAbove;
    } else if (!lastValidAt_ || now - *lastValidAt_ > limits_.unknownGraceSeconds) {
        protecting_ = false;
        return handOver(Reason::temperatureUnknown);
    }

    if (protecting_) {
        std::map<std::int64_t, double> targets;
        for (const auto* fan : valid) targets.emplace(fan->id, fan->maximum);
        // Recorded so that the policy ramps down from the maximum once protection ends.
        commanded_ = targets;
        reason_ = Reason::protection;
        return FanCommand::manual(std::move(targets));
    }

    std::map<std::int64_t, std::int64_t> percentages;
    switch (policy.mode) {
    case FanPolicyMode::system: return handOver(Reason::system);
    case FanPolicyMode::fixed:
        for (const auto* fan : valid) percentages.emplace(fan->id, policy.percent);
        reason_ = Reason::fixed;
        break;
    case FanPolicyMode::rules: {
        std::vector<std::int64_t> ids;
        ids.reserve(valid.size());
        for (const auto* fan : valid) ids.push_back(fan->id);
        percentages = rules_.evaluate(policy.rules, thermal, ids);
        if (std::none_of(percentages.begin(), percentages.end(), [](const auto& entry) { return entry.second > 0; }))
            return handOver(Reason::rulesIdle);
        reason_ = Reason::rules;
        break;
    }
    }

    std::map<std::int64_t, double> targets;
    for (const auto* fan : valid) {
        auto percentage = percentages.find(fan->id);
        // A fan without a positive percentage gets no target and also loses its ramp start in
        // commanded_.
        if (percentage == percentages.end() || percentage->second <= 0) continue;
        double lo = fan->allowedMinimum();
        double hi = fan->maximum;
        double goal = rpm(percentage->second, *fan);
        auto previous = commanded_.find(fan->id);
        double from = previous != commanded_.end() ? previous->second : std::min(std::max(fan->actual, lo), hi);
        // A sweep over the whole range takes rampSeconds.
        double step = (hi - lo) / policy.rampSeconds * dt;
        // With a range of 1700 to 6800, rampSeconds 10 and dt 1, step is 510: from 3000 towards
        // 4000 gives 3510, and a goal closer than one step is taken exactly.
        double next = goal;
        if (goal > from) next = std::min(from + step, goal);
        else if (goal <= from - step) next = from - step;
        targets.emplace(fan->id, std::min(std::max(next, lo), hi));
    }
    commanded_ = targets;
    return FanCommand::manual(std::move(targets));
}

FanCommand FanEngine::handOver(Reason reason) {
    // Idle rules keep their hysteresis marks: the same rules resume where they were.
    if (reason != Reason::rulesIdle) rules_.reset();
    commanded_.clear();
    reason_ = reason;
    return FanCommand::system();
}

void FanEngine::resetRamp() {
    commanded_.clear();
    lastTick_.reset();
}

// For a maximum of 6800 and an allowed minimum of 1700, 50 gives 3400, while 10 gives 680 and is
// raised to 1700.
double FanEngine::rpm(std::int64_t percent, const ControlledFan& fan) {
    double speed = static_cast<double>(std::clamp<std::int64_t>(percent, 0, 100)) * fan.maximum / 100;
    speed = std::max(speed, fan.allowedMinimum());
    return std::min(speed, fan.maximum);
}

double FanLeaseClock::now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &time);
    // Seconds and nanoseconds are joined as integers, so that the sum itself is exact before it
    // becomes a double.
    auto nanoseconds =
        static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(time.tv_nsec);
    return static_cast<double>(nanoseconds) / 1e9;
}

} // namespace ostrel
