// The application samples once a second and keeps ten minutes of history: the cost of one
// SMCReader::sample() per machine profile and sweep kind, and the memory of a full history.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include <benchmark/benchmark.h>

#include "FanCore/SMCReader.hpp"
#include "FanCore/TelemetryHistory.hpp"
#include "Platform/System/System.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace {

// Live heap bytes, for the history's footprint.
std::atomic<long long> liveBytes{0};

} // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    liveBytes += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    liveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace ostrel {
namespace {

// The reader over the in-process simulated Mac, so the figure is the reader's own work plus the
// simulated SMC's answers, without socket round trips.
void sample(benchmark::State& state, const char* profile, bool detailed) {
    sim::testing::InProcessMachine machine(profile);
    const auto chip = sys::sysctlString(sys::kBrandName).value_or("");
    const auto model = sys::sysctlString(sys::kModelName).value_or("");
    const auto storageModel = StorageIdentity::read();
    SMCReader reader(
        model, chip, storageModel, std::make_shared<LiveSMCTelemetryTransport>(), [] { return 100.0; },
        TelemetryIndependentProviders::live(storageModel, chip));
    reader.setDetailed(detailed);
    auto warm = reader.sample(); // discovery and the first full sweep
    if (warm.validSensorCount() == 0) state.SkipWithError("no valid reading");
    std::size_t sensors = 0;
    for (auto _ : state) {
        auto snapshot = reader.sample();
        sensors = snapshot.sensors.size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["sensors"] = static_cast<double>(sensors);
}

void BM_SampleFull_Mac14_5(benchmark::State& s) { sample(s, "mac14-5", true); }
void BM_SampleCompact_Mac14_5(benchmark::State& s) { sample(s, "mac14-5", false); }
void BM_SampleFull_Intel(benchmark::State& s) { sample(s, "macbookpro16-1-intel", true); }
void BM_SampleCompact_Intel(benchmark::State& s) { sample(s, "macbookpro16-1-intel", false); }
BENCHMARK(BM_SampleFull_Mac14_5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleCompact_Mac14_5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleFull_Intel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleCompact_Intel)->Unit(benchmark::kMicrosecond);

TelemetrySnapshot historySample(double seconds) {
    TelemetrySnapshot s;
    s.sampledAt =
        Date(std::chrono::seconds(1'800'000'000)) + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    SensorReading cpu;
    cpu.group = SensorGroup::cpu;
    cpu.quality = ReadingQuality::valid;
    cpu.celsius = 50;
    s.sensors = {cpu};
    s.fans = {FanReading{0, "Fan 1", 1800, {}, {}, {}, {}}};
    return s;
}

// The application's history (600 s, 1200 points) kept full: the cost of one append and the
// heap it holds.
void BM_HistoryAppendFull(benchmark::State& state) {
    const auto before = liveBytes.load();
    auto history = std::make_unique<TelemetryHistory>(600, 1200);
    double t = 0;
    for (int i = 0; i < 1200; ++i) history->append(historySample(t += 0.5));
    const auto held = liveBytes.load() - before;
    const auto snapshot = historySample(0);
    for (auto _ : state) {
        auto next = snapshot;
        next.sampledAt = historySample(t += 0.5).sampledAt;
        history->append(next);
    }
    state.counters["points"] = static_cast<double>(history->points().size());
    state.counters["heapBytes"] = static_cast<double>(held);
}
BENCHMARK(BM_HistoryAppendFull);

} // namespace
} // namespace ostrel
