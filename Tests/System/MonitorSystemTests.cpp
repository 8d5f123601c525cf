// The monitor window of the real application under Xvfb, with openbox managing the windows (fixture:
// KaltroFixture.hpp). Normal run mode shows the window at launch.
#include "KaltroWindows.hpp"

#include "Simulator/SimulatedMac.hpp"

namespace ostrel {
namespace {

class MonitorWindowSystem : public KaltroWindows {
protected:
    // The SMC reads of a typical sample among the next few. The reader reads each sample in one burst,
    // once a second; the median leaves out a burst cut in two and the full sweep that the compact
    // reader still makes every 30 s.
    std::uint64_t readsPerSample() {
        std::vector<std::uint64_t> bursts;
        std::uint64_t last = smcReads(), burst = 0;
        int quiet = 0;
        for (auto deadline = std::chrono::steady_clock::now() + testing::scaled(testing::settleLimit);
             bursts.size() < 6 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
            const std::uint64_t now = smcReads();
            if (now != last) {
                burst += now - last;
                last = now;
                quiet = 0;
            } else if (burst > 0 && ++quiet >= 8) {
                bursts.push_back(burst);
                burst = 0;
            }
        }
        if (bursts.size() < 2) return 0;
        bursts.erase(bursts.begin()); // perhaps begun before the count
        std::sort(bursts.begin(), bursts.end());
        return bursts[bursts.size() / 2];
    }

    // Opens the content's Actions menu (the rightmost symbol of the temperature header) and picks
    // its item `index`, counted from 1 without the dividers.
    bool chooseAction(const std::string& id, int index) {
        const Geometry window = area(id);
        const Pixels shot = grab(window);
        const std::vector<std::pair<int, int>> bands = shot.valid() ? headerBands(shot) : decltype(bands){};
        if (bands.empty()) return false;
        const int top = bands.front().first;
        const int background = shot.red(window.width - 3, top);
        int right = -1, left = -1;
        for (int x = window.width - 4; x > window.width / 2; --x) {
            bool inked = false;
            for (int y = top + 8; y < top + 34 && !inked; ++y) inked = shot.ink(x, y, background);
            if (inked && right < 0) right = x;
            if (inked) left = x;
            if (!inked && right >= 0 && left - x > 4) break;
        }
        if (right < 0) return false;
        // The menu is a window of its own; it takes the keys once it has settled, and closes on Return.
        const std::string menu = openWindow([&] { clickAt(window.x + (left + right) / 2, window.y + top + 21); });
        if (menu.empty()) return false;
        std::vector<std::string> keys{"/usr/bin/xdotool", "key", "--delay", "80"};
        for (int i = 0; i < index; ++i) keys.push_back("Down");
        keys.push_back("Return");
        return sendUntil([&] { x(keys); },
                         [&] {
                             const std::vector<std::string> shown = visibleWindows();
                             return std::find(shown.begin(), shown.end(), menu) == shown.end();
                         });
    }

    // What the list and the fans show: the green of the level bars in the list (values read), and
    // the empty grey tracks of the fans' bars (a fan row, with or without its speed).
    struct Shown {
        int listGreen = -1;
        int fanTracks = -1;
    };
    Shown shown(const std::string& id) {
        const Pixels shot = grab(area(id));
        const std::vector<std::pair<int, int>> bands = shot.valid() ? headerBands(shot) : decltype(bands){};
        if (bands.size() < 3) return {};
        Shown seen{0, 0};
        for (int y = bands[0].second; y < bands[1].first; ++y)
            for (int x = 180; x < shot.area.width; ++x)
                seen.listGreen += shot.green(x, y) > 180 && shot.red(x, y) < 90 && shot.blue(x, y) < 120;
        for (int y = bands[1].second; y < bands[2].first; ++y)
            for (int x = 0; x < shot.area.width; ++x) {
                const int level = shot.red(x, y);
                seen.fanTracks += std::abs(level - 222) <= 6 && shot.green(x, y) == level && shot.blue(x, y) == level;
            }
        return seen;
    }
};

class MonitorWindowPaths : public MonitorWindowSystem, public ::testing::WithParamInterface<const char*> {};

// Asked twice in a row (two openings through the opener), the router shows one window.
TEST_P(MonitorWindowPaths, AskedTwiceTheRouterShowsOneWindow) {
    startMachine(GetParam());
    const std::string first = startWithWindow();
    ASSERT_FALSE(first.empty()) << kaltroLog();

    // Closed through the window manager, which closes the active window on Alt+F4; the key pressed
    // just after it activated the window can be dropped.
    ASSERT_TRUE(sendUntil(
        [&] {
            x({"/usr/bin/xdotool", "key", "--clearmodifiers", "alt+F4"});
        },
        [&] { return monitorWindows() == 0; }, [&] { return holdsFocus(first); }))
        << kaltroLog() << describeVisibleWindows();

    const std::string error = testing::placeTools({{"/usr/libexec/ostrel/open", OSTREL_OPEN}});
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(run({"/usr/libexec/ostrel/open", app.string()}, true).exit, 0);
    EXPECT_EQ(run({"/usr/libexec/ostrel/open", app.string()}, true).exit, 0);
    EXPECT_TRUE(eventually([&] { return monitorWindows() == 1; })) << kaltroLog();
    // No second one comes in the time a requested window has to report itself.
    EXPECT_TRUE(holdsFor([&] { return monitorWindows() == 1; }, 3s)) << kaltroLog();
}

INSTANTIATE_TEST_SUITE_P(Paths, MonitorWindowPaths, ::testing::Values("", "12.7"),
                         [](const ::testing::TestParamInfo<const char*>& path) {
                             return std::string(path.param[0] ? "AppKit" : "Scene");
                         });

// An iconified window costs no full sweeps: the reader drops to its compact sweep, and restoring the
// window brings the full sweeps back.
TEST_F(MonitorWindowSystem, IconifyingTheWindowPutsTheReaderOnCompactSweeps) {
    const std::string id = startWithWindow();
    ASSERT_FALSE(id.empty()) << kaltroLog();
    // The shown window's sweeps, once two measures in a row agree.
    std::uint64_t shown = 0;
    ASSERT_TRUE(eventually([&] {
        const std::uint64_t last = shown;
        shown = readsPerSample();
        return shown > 0 && shown == last;
    })) << shown;

    ASSERT_TRUE(sendUntil([&] { x({"/usr/bin/xdotool", "windowminimize", id}); }, [&] { return monitorWindows() == 0; }));
    std::uint64_t iconified = 0;
    EXPECT_TRUE(eventually([&] { return (iconified = readsPerSample()) > 0 && iconified < shown; }))
        << "a compact sweep reads fewer keys: " << iconified << " of " << shown;

    ASSERT_TRUE(sendUntil(
        [&] {
            x({"/usr/bin/xdotool", "windowactivate", id});
        },
        [&] { return monitorWindows() == 1; }))
        << kaltroLog();
    std::uint64_t again = 0;
    EXPECT_TRUE(eventually([&] { return (again = readsPerSample()) == shown; }))
        << "full sweeps again: " << again << " of " << shown;
}

// "50%" in the window's preset row takes the fans from the system and they speed up.
TEST_F(MonitorWindowSystem, FiftyPercentInThePresetRowRampsTheFans) {
    startMachine();
    enableFanControl();
    const std::string id = startWithWindow();
    ASSERT_FALSE(id.empty()) << kaltroLog();
    const auto fans = [&] {
        return machine_->service().withMachine([](sim::SimulatedMac& mac) {
            std::vector<sim::FanView> views;
            for (std::size_t i = 0; i < mac.fanCount(); ++i) views.push_back(mac.fan(i));
            return views;
        });
    };
    const std::vector<sim::FanView> before = fans();
    ASSERT_FALSE(before.empty());

    std::optional<Geometry> system;
    ASSERT_TRUE(eventually([&] { return (system = chosenPreset(id)).has_value(); })) << kaltroLog();
    ASSERT_GT(system->width, 20);
    ASSERT_LT(system->height, 40);
    ASSERT_TRUE(eventually([&] { return fanNotice(id) == 0; })) << kaltroLog();
    // Two tabs from "System" to "50%"; sent again while the fans are the system's.
    const auto taken = [&] {
        const std::vector<sim::FanView> now = fans();
        return std::any_of(now.begin(), now.end(), [](const sim::FanView& fan) { return fan.manual; });
    };
    ASSERT_TRUE(pickPreset(id, *system, 2, taken)) << kaltroLog();

    // Half of the profile's 6800 RPM, well apart from a quarter (held at the minimum, 2317) and three
    // quarters (5100).
    EXPECT_TRUE(eventually([&] {
        const std::vector<sim::FanView> now = fans();
        for (std::size_t i = 0; i < now.size(); ++i)
            if (!now[i].manual || std::abs(now[i].target - 3400) > 100 || now[i].actual < before[i].actual * 1.3)
                return false;
        return true;
    })) << kaltroLog();
}

// "Rescan Sensors" replaces the readings with a placeholder until the reset reader has read again:
// no values and no fans. While readings are paused the placeholder stays, so it can be seen;
// resuming brings the values and the fans back.
TEST_F(MonitorWindowSystem, RescanShowsThePlaceholderThenTheReadings) {
    const std::string id = startWithWindow();
    ASSERT_FALSE(id.empty()) << kaltroLog();
    Shown seen;
    ASSERT_TRUE(eventually([&] { return (seen = shown(id)).listGreen > 500 && seen.fanTracks > 500; }))
        << seen.listGreen << " " << seen.fanTracks;

    ASSERT_TRUE(chooseAction(id, 4)); // "Pause Readings"
    EXPECT_TRUE(eventually([&] { return (seen = shown(id)).listGreen == 0 && seen.fanTracks > 500; }))
        << "paused: no values, the fans still listed " << seen.listGreen << " " << seen.fanTracks;
    ASSERT_TRUE(chooseAction(id, 5)); // "Rescan Sensors"
    EXPECT_TRUE(eventually([&] { return (seen = shown(id)).listGreen == 0 && seen.fanTracks < 200; }))
        << "the placeholder: no fans " << seen.listGreen << " " << seen.fanTracks;

    ASSERT_TRUE(chooseAction(id, 4)); // "Resume Readings"
    EXPECT_TRUE(eventually([&] { return (seen = shown(id)).listGreen > 500 && seen.fanTracks > 500; }))
        << "the readings again " << seen.listGreen << " " << seen.fanTracks;
}

} // namespace
} // namespace ostrel
