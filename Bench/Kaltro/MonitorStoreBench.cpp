// The main-queue cost of one sample: MonitorStore's hand-off of a finished snapshot to the published
// values, the status displays and image, the history, the peaks, the monitoring services and the
// fan-control client. A "Mac14,5"-sized sample (its CPU, GPU and fixed rows, two fans); the
// temperatures either repeat (the image cache answers) or change every sample (a new image).
#include "Bench/Kaltro/Mac14Sample.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Tests/Kaltro/App/QuietServices.hpp"

#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace ostrel {

struct MonitorStoreProbe {
    static void accept(MonitorStore& store, const TelemetrySnapshot& snapshot) { store.accept(snapshot); }
};

namespace {

void ensureApplication() {
    static int argc = 1;
    static char name[] = "MonitorStoreBench";
    static char* argv[] = {name, nullptr};
    if (QGuiApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication application(argc, argv);
}

using bench::sample;

struct Bench {
    Bench() {
        ensureApplication();
        MonitorStoreEnvironment env;
        env.makeFanControl = [] { return std::make_unique<FanControlService>(nullptr, FanControlEnvironment{}); };
        env.makeServices = [this] { return services.make(); };
        store = std::make_unique<MonitorStore>(
            std::vector<TelemetrySnapshot>{}, false, [] { return TelemetrySnapshot{}; }, MonitorStore::Action{},
            MonitorStore::Action{}, defaults, MonitorStore::StatusClock{}, std::move(env));
        store->services().setEnabled(true);
    }
    ~Bench() { std::filesystem::remove_all(autostart); }

    platform::MemoryDefaults defaults;
    std::filesystem::path autostart =
        std::filesystem::temp_directory_path() / ("store-bench-" + std::to_string(::getpid()));
    testing::QuietServices services{autostart, defaults};
    std::unique_ptr<MonitorStore> store;
};

void run(benchmark::State& state, bool changing) {
    Bench bench;
    const Date start = std::chrono::system_clock::now();
    std::vector<TelemetrySnapshot> samples;
    for (int i = 0; i < 64; ++i) samples.push_back(sample(start, changing ? i % 16 : 0));
    std::size_t next = 0;
    for (auto _ : state) {
        TelemetrySnapshot& snapshot = samples[next++ % samples.size()];
        snapshot.sampledAt = std::chrono::system_clock::now();
        MonitorStoreProbe::accept(*bench.store, snapshot);
    }
    benchmark::DoNotOptimize(bench.store->statusIndicator());
}

void BM_AcceptRepeatingSample(benchmark::State& state) { run(state, false); }
void BM_AcceptChangingSample(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_AcceptRepeatingSample);
BENCHMARK(BM_AcceptChangingSample);

} // namespace
} // namespace ostrel
