// The menu panel, offscreen: opening it from a click on the status item until its content has
// painted its first frame, and one of the once-a-second redraws of an open panel (reading the store,
// laying out and painting) on a "Mac14,5"-sized sample of 56 sensors and two fans.
#include "FanCore/SensorCatalog.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"
#include "Kaltro/MenuBar/MenuPanel.hpp"
#include "Kaltro/MenuBar/MenuWindowPresentation.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Kaltro/App/QuietServices.hpp"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace ostrel {
namespace {

TelemetrySnapshot sample(Date at) {
    TelemetrySnapshot snapshot;
    snapshot.sampledAt = at;
    snapshot.model = "Mac14,5";
    const auto add = [&](const std::string& key, SensorGroup group, double celsius) {
        SensorReading reading;
        reading.key = key;
        reading.name = key;
        reading.group = group;
        reading.celsius = celsius;
        reading.quality = ReadingQuality::valid;
        reading.mapping = "smc";
        reading.sampledAt = at;
        snapshot.sensors.push_back(reading);
    };
    const CPUKeyLists keys = SensorCatalog::cpuKeys(snapshot.model);
    double celsius = 48;
    for (const auto& key : keys.efficiency) add(key, SensorGroup::cpu, celsius += 0.7);
    for (const auto& key : keys.performance) add(key, SensorGroup::cpu, celsius += 0.9);
    for (const char* key : {"Tg0f", "Tg0j", "Tg1h", "Tg1l"}) add(key, SensorGroup::gpu, celsius -= 1.3);
    for (int i = 0; snapshot.sensors.size() < 56; ++i) add("Tx" + std::to_string(i), SensorGroup::other, 35 + i % 7);
    for (int id : {0, 1}) {
        FanReading fan;
        fan.id = id;
        fan.name = id == 0 ? "Left Side" : "Right Side";
        fan.actualRPM = 1850 + 100 * id;
        fan.minimumRPM = 1200;
        fan.maximumRPM = 5779;
        fan.modeRaw = 0;
        snapshot.fans.push_back(fan);
    }
    return snapshot;
}

struct Bench {
    Bench() {
        testing::offscreenApplication();
        MonitorStoreEnvironment env;
        env.makeFanControl = [] { return std::make_unique<FanControlService>(nullptr, FanControlEnvironment{}); };
        env.makeServices = [this] { return services.make(); };
        store = std::make_unique<MonitorStore>(
            std::vector<TelemetrySnapshot>{sample(std::chrono::system_clock::now())}, false,
            [] { return TelemetrySnapshot{}; }, MonitorStore::Action{}, MonitorStore::Action{}, defaults,
            MonitorStore::StatusClock{}, std::move(env));
        // Every sensor in the menu.
        OstrelSettings settings = store->settings().value();
        settings.showUnmapped = true;
        store->settings().setValue(settings);
        QCoreApplication::processEvents();
    }
    ~Bench() { std::filesystem::remove_all(autostart); }

    platform::MemoryDefaults defaults;
    std::filesystem::path autostart =
        std::filesystem::temp_directory_path() / ("panel-bench-" + std::to_string(::getpid()));
    testing::QuietServices services{autostart, defaults};
    std::unique_ptr<MonitorStore> store;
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
