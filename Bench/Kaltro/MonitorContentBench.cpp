// One refresh of the monitor window's content: the state built from the store, applied to the
// widgets, and the visible part of the temperature list painted, offscreen. A "Mac14,5"-sized
// sample with unidentified sensors shown, so every sensor is a row; either a new sample arrives
// (values change) or only the 1-s clock ticks.
#include "FanCore/IndependentProviders.hpp"
#include "FanCore/SensorCatalog.hpp"
#include "Kaltro/Monitor/MonitorWindowPresentation.hpp"
#include "Kaltro/Monitor/Widgets/MonitorContent.hpp"
#include "Kaltro/Monitor/Widgets/TemperatureList.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Platform/Clock/Clock.hpp"

#include "Bench/Kaltro/BenchStore.hpp"
#include "Bench/Kaltro/Mac14Sample.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <memory>

namespace ostrel {

struct MonitorStoreProbe {
    static void accept(MonitorStore& store, const TelemetrySnapshot& snapshot) { store.accept(snapshot); }
};

namespace {

// The Mac14,5 sample with the channels the catalog does not name.
TelemetrySnapshot sample(Date at, double offset) {
    TelemetrySnapshot snapshot = bench::sample(at, offset);
    SensorReading unnamed = snapshot.sensors.back();
    unnamed.group = SensorGroup::other;
    for (int i = 0; i < 60; ++i) {
        unnamed.key = unnamed.name = "Tz" + std::to_string(10 + i);
        unnamed.celsius = 30 + i % 20 + offset;
        snapshot.sensors.push_back(unnamed);
    }
    return snapshot;
}

struct Bench {
    Bench() {
        testing::offscreenApplication();
        base = std::make_unique<bench::BenchStore>("content-bench",
                                                   std::vector{sample(std::chrono::system_clock::now(), 0)});
        store = base->store.get();
        store->setShowUnmapped(true);
        content = std::make_unique<MonitorContent>(*store, presentation, Clock::system(), appearance, true);
        content->resize(1148, 980);
        content->show();
        QApplication::processEvents();
        image = QImage(content->list()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    }

    void refresh() {
        content->rebuild();
        QPainter painter(&image);
        content->list()->viewport()->render(&painter);
    }

    std::unique_ptr<bench::BenchStore> base;
    MonitorStore* store = nullptr;
    MonitorWindowPresentation presentation;
    platform::FakeAppearance appearance;
    std::unique_ptr<MonitorContent> content;
    QImage image;
};

void BM_MonitorContentNewSample(benchmark::State& state) {
    Bench bench;
    std::vector<TelemetrySnapshot> samples;
    for (int i = 0; i < 16; ++i) samples.push_back(sample(std::chrono::system_clock::now(), i));
    std::size_t next = 0;
    for (auto _ : state) {
        TelemetrySnapshot& snapshot = samples[next++ % samples.size()];
        snapshot.sampledAt = std::chrono::system_clock::now();
        MonitorStoreProbe::accept(*bench.store, snapshot);
        bench.refresh();
    }
    state.counters["rows"] = static_cast<double>(bench.content->model().rowCount());
}

void BM_MonitorContentTick(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) bench.refresh();
    state.counters["rows"] = static_cast<double>(bench.content->model().rowCount());
}

BENCHMARK(BM_MonitorContentNewSample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorContentTick)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ostrel
