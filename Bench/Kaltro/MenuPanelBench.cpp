// The menu panel, offscreen: opening it from a click on the status item until its content has
// painted its first frame, and one of the once-a-second redraws of an open panel (reading the store,
// laying out and painting) on a "Mac14,5"-sized sample of 56 sensors and two fans.
#include "Bench/Kaltro/BenchStore.hpp"
#include "Bench/Kaltro/Mac14Sample.hpp"
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"
#include "Kaltro/MenuBar/MenuPanel.hpp"
#include "Kaltro/MenuBar/MenuWindowPresentation.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <memory>

namespace ostrel {
namespace {

// The shared sample, with further "other" sensors up to 56 in all.
TelemetrySnapshot sample(Date at) {
    TelemetrySnapshot snapshot = bench::sample(at, 0);
    SensorReading extra = snapshot.sensors.back();
    extra.group = SensorGroup::other;
    for (int i = 0; snapshot.sensors.size() < 56; ++i) {
        extra.key = extra.name = "Tx" + std::to_string(i);
        extra.celsius = 35 + i % 7;
        snapshot.sensors.push_back(extra);
    }
    return snapshot;
}

struct Bench {
    Bench() {
        testing::offscreenApplication();
        base = std::make_unique<bench::BenchStore>("panel-bench", std::vector{sample(std::chrono::system_clock::now())});
        store = base->store.get();
        // Every sensor in the menu.
        OstrelSettings settings = store->settings().value();
        settings.showUnmapped = true;
        store->settings().setValue(settings);
        QCoreApplication::processEvents();
    }

    std::unique_ptr<bench::BenchStore> base;
    MonitorStore* store = nullptr;
};

// Notes the first paint of the panel's content.
class PaintWatch final : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint && dynamic_cast<MenuContentView*>(object)) painted = true;
        return false;
    }
};

void BM_OpenPanelUntilFirstPaint(benchmark::State& state) {
    Bench bench;
    std::vector<platform::FakeStatusItem*> made;
    platform::StatusBar bar(platform::FakeStatusItem::factory(&made), std::make_unique<platform::EventMonitors>(), [] {
        return std::vector<platform::ScreenFrames>{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
    });
    LegacyStatusItem item(*bench.store, bar);
    PaintWatch watch;
    qApp->installEventFilter(&watch);
    for (auto _ : state) {
        watch.painted = false;
        made.at(0)->click();
        while (!watch.painted) QCoreApplication::processEvents();
        state.PauseTiming();
        item.close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    qApp->removeEventFilter(&watch);
    item.stop();
}

void BM_RedrawOpenPanel(benchmark::State& state) {
    Bench bench;
    MenuPanel panel(*bench.store, std::make_shared<MenuWindowPresentation>(), 863);
    panel.resize(320, 863);
    panel.show();
    QCoreApplication::processEvents();
    std::size_t rows = 0;
    for (const MenuElement& e : panel.menuLayout().elements) rows += e.kind == MenuElementKind::temperatureRow;
    state.counters["rows"] = static_cast<double>(rows);
    for (auto _ : state) {
        panel.redraw();
        panel.contentView()->repaint();
    }
}

BENCHMARK(BM_OpenPanelUntilFirstPaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedrawOpenPanel)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ostrel
