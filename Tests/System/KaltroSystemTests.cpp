// The real application end to end under Xvfb (fixture: KaltroFixture.hpp).
#include "KaltroFixture.hpp"

namespace ostrel {
namespace {

// The light ink of the strip once it shows what the samples read, not the dashes of the start: about
// the same in three looks a second apart while the reader went on reading the machine.
int sampledInk(const std::function<int()>& ink, const std::function<std::uint64_t()>& reads) {
    std::vector<std::pair<int, std::uint64_t>> looks;
    const bool steady = eventually([&] {
        std::this_thread::sleep_for(1s);
        looks.emplace_back(ink(), reads());
        if (looks.size() < 3) return false;
        const auto& [first, before] = looks[looks.size() - 3];
        const auto& [latest, after] = looks.back();
        const auto near = [&](int other) { return std::abs(other - latest) * 10 <= latest; };
        return before > 0 && after > before && latest > 0 && near(first) && near(looks[looks.size() - 2].first);
    });
    return steady ? looks.back().first : -1;
}

// The strip of a freshly started Kaltro, and the launch report's first check once written.
struct ColdStart {
    std::optional<Geometry> strip;
    Json report;
};

class KaltroStart : public KaltroSystem, public ::testing::WithParamInterface<const char*> {
protected:
    ColdStart coldStart(const std::string& osVersion) {
        startMachine(osVersion);
        startDisplay();
        const fs::path verify = home / "verify";
        run({"/bin/mkdir", "-p", verify.string()}, true);
        startKaltro({"--verify-launch", verify.string()});
        ColdStart seen;
        eventually([&] { return (seen.strip = strip()).has_value(); });
        eventually([&] { return fs::exists(verify / "runtime-launch.json"); });
        try {
            seen.report = json::parse(readFile(verify / "runtime-launch.json"));
        } catch (const std::exception&) {
        }
        return seen;
    }

    // The width of the status window as the application recorded it in its latest check.
    static double reportedStripWidth(const Json& report) {
        const Json checks = report.value("checks", Json::array());
        if (!checks.is_array() || checks.empty()) return -1;
        for (const Json& window : checks.back().value("windows", Json::array())) {
            if (window.value("class", "") != "NSStatusBarWindow") continue;
            return window.value("width", -1.0);
        }
        return -1;
    }
};

// Both interface paths: the scene path on macOS 14, the AppKit path on a Mac that reports 12.7.
TEST_P(KaltroStart, ColdStartShowsTheStripAtTheTopRight) {
    ColdStart seen = coldStart(GetParam());
    ASSERT_TRUE(seen.strip) << kaltroLog();
    EXPECT_EQ(seen.strip->height, 24);
    EXPECT_EQ(seen.strip->y, 0);
    EXPECT_EQ(seen.strip->x + seen.strip->width, 1280);
    EXPECT_GE(seen.strip->width, 14);
    EXPECT_EQ(reportedStripWidth(seen.report), seen.strip->width) << seen.report.dump();
    // A dark bar under the white text.
    EXPECT_GT(colours(*seen.strip).dark, seen.strip->width * seen.strip->height / 2);
}

// SIGTERM takes the normal termination path and ends with status 0. With no fan helper installed,
// the release of the fans on the way out fails, which is ordinary and says nothing.
TEST_F(KaltroSystem, TerminationEndsCleanly) {
    startMachine();
    startDisplay();
    startKaltro();
    ASSERT_TRUE(eventually([&] { return strip().has_value(); })) << kaltroLog();
    EXPECT_EQ(stopKaltro(SIGTERM), 0) << kaltroLog();
    EXPECT_EQ(kaltroLog().find("Ostrel fan helper"), std::string::npos) << kaltroLog();
}

INSTANTIATE_TEST_SUITE_P(Paths, KaltroStart, ::testing::Values("", "12.7"),
                         [](const ::testing::TestParamInfo<const char*>& path) {
                             return std::string(path.param[0] ? "AppKit" : "Scene");
                         });

// Under a window manager the strip is a dock; a click opens the panel under it, a second one or
// Escape closes it.
TEST_F(KaltroSystem, ClickingTheStripTogglesThePanel) {
    startMachine();
    startDisplay(true);
    startKaltro();
    std::optional<Geometry> bar;
    ASSERT_TRUE(eventually([&] { return (bar = strip()).has_value(); })) << kaltroLog();
    EXPECT_NE(x({"/usr/bin/xprop", "-id", stripWindow(), "_NET_WM_WINDOW_TYPE"}).find("= _NET_WM_WINDOW_TYPE_DOCK"),
              std::string::npos);
    const auto panels = [&] { return panelsUnder(*bar); };
    const auto click = [&] { clickStrip(); };
    EXPECT_TRUE(sendUntil(click, [&] { return panels() == 1; })) << "the panel opens under the strip";
    EXPECT_TRUE(sendUntil(click, [&] { return panels() == 0; })) << "a second click closes it";
    ASSERT_TRUE(sendUntil(click, [&] { return panels() == 1; }));
    // The panel takes the keys once it is the active window.
    const auto panel = [&] {
        for (const std::string& id : visibleWindows())
            if (!isStrip(id)) return id;
        return std::string();
    };
    EXPECT_TRUE(sendUntil(
        [&] {
            x({"/usr/bin/xdotool", "key", "Escape"});
        },
        [&] { return panels() == 0; }, [&] { return holdsFocus(panel()); }))
        << "Escape closes it";
}

// Sleep shows no numbers: the texts fall back to dashes, which leave far less ink on the strip than
// the digits; after the wake the values come back.
TEST_F(KaltroSystem, SleepHidesTheNumbersUntilTheWake) {
    startMachine();
    startDisplay();
    startKaltro();
    std::optional<Geometry> bar;
    ASSERT_TRUE(eventually([&] { return (bar = strip()) && bar->width > 30; })) << kaltroLog();
    const int numbers = sampledInk([&] { return colours(*bar).light; }, [&] { return smcReads(); });
    ASSERT_GT(numbers, 0) << kaltroLog();
    ASSERT_EQ(ctl({"sleep"}), 0);
    EXPECT_TRUE(eventually([&] { return colours(*bar).light < numbers * 3 / 4; })) << numbers;
    ASSERT_EQ(ctl({"wake"}), 0);
    EXPECT_TRUE(eventually([&] { return colours(*bar).light >= numbers * 9 / 10; })) << numbers;
}

// With every sensor failing, the values go stale 10 s after their last reading and the primary text
// on the first line blinks red and white. Between full sweeps the reader repeats the HID readings of
// the last one for up to 30 s, so the first red can take up to 40 s.
TEST_F(KaltroSystem, StaleReadingsBlinkRedAndWhite) {
    startMachine();
    startDisplay();
    startKaltro();
    std::optional<Geometry> bar;
    ASSERT_TRUE(eventually([&] { return (bar = strip()) && bar->width > 30; })) << kaltroLog();
    // Values read before the outage, which then go stale.
    ASSERT_GT(sampledInk([&] { return colours(*bar).light; }, [&] { return smcReads(); }), 0) << kaltroLog();
    for (const char* service : {"smc", "hid", "storage", "battery"}) ASSERT_EQ(ctl({"outage", service, "on"}), 0);
    // The temperatures' line, right of the thermometer.
    const Geometry firstLine{bar->x + 14, bar->y, bar->width - 14, 12};
    EXPECT_TRUE(eventually([&] { return colours(firstLine).red > 10; }, 60s)) << "red phase";
    EXPECT_TRUE(eventually([&] {
        const Colours seen = colours(firstLine);
        return seen.red == 0 && seen.light > 10;
    })) << "white phase";
}

TEST_F(KaltroSystem, DifferingRealAndEffectiveUsersStopWithTheHomeLine) {
    startMachine();
    Outcome result = run({kaltro.string()}, true, [] { return ::setresuid(testUser, testUser + 1, testUser + 1) == 0; });
    EXPECT_EQ(result.exit, 1);
    EXPECT_EQ(result.output, "Ostrel could not establish the user's home context.\n");
}

TEST_F(KaltroSystem, DaemonSwitchesAnswerWithoutADisplay) {
    startMachine();
    startDaemon();
    Outcome registered = run({kaltro.string(), "--register-fan-helper"}, true);
    EXPECT_EQ(registered.exit, 0) << registered.output;
    EXPECT_FALSE(registered.output.empty());
    Outcome unregistered = run({kaltro.string(), "--unregister-fan-helper"}, true);
    EXPECT_EQ(unregistered.exit, 0) << unregistered.output;
}

} // namespace
} // namespace ostrel
