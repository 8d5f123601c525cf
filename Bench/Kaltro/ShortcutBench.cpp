// A press of the menu shortcut until the panel under the status item is on screen: the key goes
// through XTest to an X server of the benchmark's own, the grab hands it to the application, the
// shortcut service runs the menu action and the status item opens its panel, until the server
// reports the panel's window exposed. Between presses the panel is closed and the service's
// debounce time is waited out, outside the measurement.
#include "Bench/Kaltro/BenchStore.hpp"
#include "Kaltro/Core/GlobalShortcutService.hpp"
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"
#include "Tests/Support/XServer.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>
#include <benchmark/benchmark.h>

#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace ostrel {
namespace {

bool exposed(const LegacyStatusItem& item) {
    const OstrelMenuPanel* panel = item.panel();
    return panel && panel->isVisible() && panel->windowHandle() && panel->windowHandle()->isExposed();
}

// Runs the event loop until `done` holds, for at most five seconds.
template <typename Done>
bool spin(Done done) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > 5000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

void BM_MenuShortcutUntilPanelVisible(benchmark::State& state) {
    testing::XServer server;
    if (server.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int argc = 1;
    char name[] = "ShortcutBench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    {
        bench::BenchStore base("shortcut-bench", {});
        MonitorStore& store = *base.store;
        LegacyStatusItem item(store);
        // The store's menu action; the window report is written only with its command-line switch.
        store.hotkeys().toggleMenu = [] { GlobalShortcutService::pressStatusButton(); };
        OstrelSettings settings;
        settings.menuShortcutEnabled = true;
        settings.menuShortcut = RecordedShortcut{40, 0x1800, "\xE2\x8C\x83\xE2\x8C\xA5K"};
        store.hotkeys().configure(settings);
        if (!store.hotkeys().message().empty()) state.SkipWithError(store.hotkeys().message().c_str());

        testing::XKeyboard keyboard;
        for (auto _ : state) {
            state.PauseTiming();
            item.close();
            spin([&] { return !exposed(item); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            state.ResumeTiming();
            keyboard.press({XK_Control_L, XK_Alt_L, XK_k});
            if (!spin([&] { return exposed(item); })) {
                state.SkipWithError("the panel did not open");
                break;
            }
        }
        item.close();
    }
}

BENCHMARK(BM_MenuShortcutUntilPanelVisible)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ostrel
