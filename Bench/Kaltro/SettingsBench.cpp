// The settings window offscreen: `show(store)` until the first paint of the content has finished,
// for each tab (the Fan tab also with a stored list of 128 rules), then closed again outside the
// timing; the Fan tab's refresh after a sample; and one step of the transition slider until the
// settings document is written to its file.
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsView.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Kaltro/Settings/Widgets/FanPanel.hpp"
#include "Platform/Defaults/Defaults.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Kaltro/App/QuietServices.hpp"

#include "Bench/Kaltro/Mac14Sample.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QSlider>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// One benchmark's world: a temporary folder, file-backed defaults in it, and a store over both.
// Each benchmark function makes its own on its stack, so no settings carry over from one run to
// the next. The member order matters, because members are destroyed from the last to the first.
struct Bench {
    explicit Bench(std::size_t rules) {
        // Comes first because Qt needs its application object before any widget can be made.
        testing::offscreenApplication();
        // The main queue is run by hand between the steps (close() drains it).
        dispatch::Queue::bindMain([](dispatch::TimePoint) {});
        fs::create_directories(folder);
        defaults = std::make_unique<platform::FileDefaults>("com.morvatek.ostrel.bench", folder);
        // With 0 rules nothing is stored and the store starts without a settings document.
        // Otherwise the document is written before the store is built over the same defaults, so
        // that the list is already there: 128 gives an array of 128 default-made rules.
        if (rules > 0) {
            OstrelSettings settings;
            settings.adapterRules = std::vector<FanRule>(rules);
            const std::string document = settings.toJson().dump();
            defaults->set(SettingsStore::settingsKey, platform::DefaultsData(document.begin(), document.end()));
        }
        MonitorStoreEnvironment env;
        // The registration state is answered by constants here, so the fan service does not ask
        // the system for it.
        env.makeFanControl = [] {
            FanControlEnvironment fanEnvironment;
            fanEnvironment.registrationStatus = [] { return 1; };
            fanEnvironment.registrationDescription = [] { return std::string("Enabled"); };
            return std::make_unique<FanControlService>(nullptr, std::move(fanEnvironment));
        };
        // Captures `this`, so the Bench must stay where it is for as long as the store may call
        // this.
        env.makeServices = [this] { return services.make(); };
        env.standardPreferences = defaults.get();
        store = std::make_shared<MonitorStore>(
            std::vector<TelemetrySnapshot>{bench::sample(std::chrono::system_clock::now(), 0)}, false,
            [] { return TelemetrySnapshot{}; }, MonitorStore::Action{}, MonitorStore::Action{}, *defaults,
            MonitorStore::StatusClock{}, std::move(env));
        registerStore(store);
    }
    // The window goes first, while the store it shows is still alive. The store is released by
    // hand so that the drain after it can run whatever its teardown left on the main queue, which
    // must still be bound then. The folder is removed last.
    ~Bench() {
        close();
        store.reset();
        dispatch::Queue::drainMain();
        dispatch::Queue::bindMain({});
        fs::remove_all(folder);
    }

    // Does nothing to the window when there is none, so the destructor may call it again after a
    // loop that has already closed it. Qt's events are handled before the main queue, so blocks
    // they put there are run too.
    void close() {
        if (QMainWindow* window = SettingsWindowCoordinator::shared().window()) window->close();
        QApplication::processEvents();
        dispatch::Queue::drainMain();
    }

    // The process id keeps two runs at the same time out of each other's files.
    fs::path folder = fs::temp_directory_path() / ("settings-bench-" + std::to_string(::getpid()));
    // The store receives a plain pointer and a reference to this object, so it is declared before
    // the store and outlives it.
    std::unique_ptr<platform::FileDefaults> defaults;
    testing::QuietServices services{folder / "autostart", *defaults};
    std::shared_ptr<MonitorStore> store;
};

void showTab(benchmark::State& state, SettingsTab tab, std::size_t rules) {
    Bench bench(rules);
    // Selected before the loop, so that the timed `show` opens directly on this tab and no tab
    // change is measured.
    bench.store->settings().setSelectedTab(tab);
    for (auto _ : state) {
        SettingsWindowCoordinator::shared().show(*bench.store);
        QMainWindow* window = SettingsWindowCoordinator::shared().window();
        QApplication::processEvents();
        window->repaint(); // the first paint, done before this returns
        state.PauseTiming();
        bench.close();
        state.ResumeTiming();
    }
}

void BM_ShowTab(benchmark::State& state) {
    // The benchmark library passes only integers, so the tab travels as its enum value and is cast
    // back here.
    showTab(state, static_cast<SettingsTab>(state.range(0)), static_cast<std::size_t>(state.range(1)));
}

void BM_RampSliderStepSaved(benchmark::State& state) {
    Bench bench(0);
    bench.store->settings().setSelectedTab(SettingsTab::fan);
    SettingsWindowCoordinator::shared().show(*bench.store);
    QApplication::processEvents();
    // Takes the first slider found below the window, which is why the Fan tab is selected and
    // shown beforehand.
    auto* slider = SettingsWindowCoordinator::shared().window()->findChild<QSlider*>();
    int value = 5;
    for (auto _ : state) {
        // Each step must differ from the last, since QSlider does not signal a change when it is
        // set to the value it already has. The values run 6, 7, ... 119, then 2, 3 and so on.
        value = value == 119 ? 2 : value + 1;
        slider->setValue(value); // written and saved before this returns
    }
    // Compares only the last step: after a single iteration the store must hold 6.
    if (bench.store->settings().value().fanRampSeconds != value) state.SkipWithError("the step was not stored");
}

// What every sample costs while the Fan tab is open: the panel refreshed from the store.
void BM_FanTabRefresh(benchmark::State& state) {
    Bench bench(static_cast<std::size_t>(state.range(0)));
    bench.store->settings().setSelectedTab(SettingsTab::fan);
    SettingsWindowCoordinator::shared().show(*bench.store);
    QApplication::processEvents();
    auto* view = SettingsWindowCoordinator::shared().window()->findChild<SettingsView*>();
    // The event loop does not run here, so repaints that the refresh merely schedules are not part
    // of the figure.
    for (auto _ : state) view->refresh();
}

BENCHMARK(BM_FanTabRefresh)->ArgName("rules")->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);
// The pairs are tab and rule count. Only the Fan tab gets stored rules, at 32 and 128, to show how
// its opening time grows with the list.
BENCHMARK(BM_ShowTab)
    ->ArgNames({"tab", "rules"})
    ->Args({static_cast<int>(SettingsTab::application), 0})
    ->Args({static_cast<int>(SettingsTab::menuBar), 0})
    ->Args({static_cast<int>(SettingsTab::temperatures), 0})
    ->Args({static_cast<int>(SettingsTab::notifications), 0})
    ->Args({static_cast<int>(SettingsTab::log), 0})
    ->Args({static_cast<int>(SettingsTab::fan), 32})
    ->Args({static_cast<int>(SettingsTab::fan), 128})
    ->Args({static_cast<int>(SettingsTab::update), 0})
    ->Args({static_cast<int>(SettingsTab::appearance), 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RampSliderStepSaved)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ostrel
