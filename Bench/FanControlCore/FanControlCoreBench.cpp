// The daemon decides once a second and encodes a status for every request; the application decodes
// one every three seconds. These figures keep both well below the tick.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "FanControlCore/FanEngine.hpp"
#include "FanControlCore/FanHelperStatus.hpp"

using namespace ostrel;

namespace {

std::vector<ControlledFan> eightFans() {
    std::vector<ControlledFan> fans;
    // The ids 0 to 7 are the ones the "fan:N" targets in thirtyTwoRules() can name.
    for (std::int64_t id = 0; id < 8; ++id) fans.push_back({id, 1200, 6000, 2400, 2400, 1, std::nullopt});
    return fans;
}

// Starting the suffix at 10 keeps every key four characters long: Tp10 to Tp25, Tg10 to Tg17 and
// Ts10 to Ts21, 36 readings in all. Each group climbs by one degree per key, so at offset 0 the
// hottest is Tp25 at 55 + 15 = 70.
ThermalSnapshot busySnapshot(double offset) {
    ThermalSnapshot snapshot;
    for (int i = 0; i < 16; ++i) snapshot.cpu["Tp" + std::to_string(10 + i)] = 55 + i + offset;
    for (int i = 0; i < 8; ++i) snapshot.gpu["Tg" + std::to_string(10 + i)] = 50 + i + offset;
    for (int i = 0; i < 12; ++i) snapshot.other["Ts" + std::to_string(10 + i)] = 35 + i + offset;
    return snapshot;
}

FanPolicy thirtyTwoRules() {
    // The two "sensor:" sources must name keys that busySnapshot() creates; at offset 0 Tp12 reads
    // 57 and Ts15 reads 40.
    static const char* const sources[] = {"highest",    "highestCPUGPU", "highestCPU",  "averageCPU",
                                          "highestGPU", "averageGPU",    "sensor:Tp12", "sensor:Ts15"};
    FanPolicy policy{FanPolicyMode::rules, 0, {}, 5};
    for (int i = 0; i < 32; ++i) {
        Uuid::Bytes bytes{};
        // Varying the last byte alone is enough to give all 32 rules distinct ids.
        bytes[15] = static_cast<std::uint8_t>(i);
        // Every third rule addresses all fans, 11 of the 32, and the rest name one. Rule 7, for
        // example, becomes "fan:7" with 10 + 21 = 31, source "sensor:Ts15" and 47.0, while at rule
        // 30 the remainder wraps and the number falls back to 10.
        std::string fan = i % 3 == 0 ? "all" : "fan:" + std::to_string(i % 8);
        policy.rules.push_back({Uuid(bytes), fan, 10 + (i * 3) % 90, sources[i % 8], 40.0 + i, i % 2 == 0});
    }
    return policy;
}

FanHelperStatus eightFanStatus() {
    FanHelperStatus status(true, true, false, "Rules \u00B7 62\u00B0C", eightFans());
    status.engine = 3;
    status.helperBuild = "1042";
    status.fanCountReported = 8;
    status.reason = "rules";
    status.policy = thirtyTwoRules();
    auto snapshot = busySnapshot(0);
    ThermalProtectionObservation observation{{787654321.5}, 78, "Tp25", {}, "rules"};
    // Merges the 16 CPU and 8 GPU readings into one map of 24; the prefixes differ, so no key is
    // dropped as a duplicate. The "other" group is left out.
    for (const auto* readings : {&snapshot.cpu, &snapshot.gpu})
        for (const auto& [key, celsius] : *readings) observation.validReadings.emplace(key, celsius);
    status.thermalObservation = observation;
    return status;
}

void decideEightFansThirtyTwoRules(benchmark::State& state) {
    // One engine serves all iterations, so whatever it carries from one decision to the next is
    // part of the measurement.
    FanEngine engine(FanEngine::Limits{95, 85, 5});
    const auto fans = eightFans();
    const auto policy = thirtyTwoRules();
    // Alternate temperatures so rules fire, hold and release as on a real machine.
    const ThermalSnapshot snapshots[] = {busySnapshot(0), busySnapshot(8), busySnapshot(-12)};
    double now = 0;
    std::size_t tick = 0;
    for (auto _ : state) {
        // Each pass is one simulated second, independent of real time. The hottest CPU reading
        // cycles through 70, 78 and 58 as the offset goes 0, 8, -12.
        now += 1;
        benchmark::DoNotOptimize(engine.decide(policy, snapshots[tick++ % 3], fans, now));
    }
}
BENCHMARK(decideEightFansThirtyTwoRules);

void encodeStatusEightFans(benchmark::State& state) {
    // Built once outside the loop, so only encode() is timed and not the making of rules and
    // readings.
    const auto status = eightFanStatus();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = status.encode();
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(encodeStatusEightFans);

void decodeStatusEightFans(benchmark::State& state) {
    const auto encoded = eightFanStatus().encode();
    for (auto _ : state) benchmark::DoNotOptimize(FanHelperStatus::decode(encoded));
}
BENCHMARK(decodeStatusEightFans);

} // namespace
