// The quit of a long session of the real application, on both interface paths, under Xvfb and openbox
// with the real daemon and the simulated Mac (fixture: KaltroFixture.hpp). Every end of Kaltro is
// judged by the fixture: an end by a signal or a Qt thread warning in its output fails the test.
#include "KaltroWindows.hpp"
#include "Tests/Support/Sanitizers.hpp"

#include "Simulator/SimulatedMac.hpp"

namespace ostrel {
namespace {

class KaltroQuit : public KaltroWindows, public ::testing::WithParamInterface<const char*> {
protected:
    // Every fan in manual mode with its target near `percent` of its maximum, or near its minimum where
    // that is more: a quarter of the simulated fans' 6800 RPM, 1700, lies below their reported 2317,
    // which a daemon may hold them at.
    bool fansAt(double percent) {
        return everyFan([&](const sim::FanView& fan, const sim::FanProfile& profile) {
            const double speed = profile.maximum * percent / 100;
            return fan.manual && (std::abs(fan.target - speed) < 100 ||
                                  (speed < profile.minimum && std::abs(fan.target - profile.minimum) < 100));
        });
    }
    // The fans as the firmware sees them, for a failure's message.
    std::string fanState() {
        return machine_->service().withMachine([](sim::SimulatedMac& mac) {
            std::string text = "fans (manual, target, actual, minimum-maximum):";
            for (std::size_t i = 0; i < mac.fanCount(); ++i)
                text += " " + std::to_string(mac.fan(i).manual) + " " + std::to_string(mac.fan(i).target) + " " +
                        std::to_string(mac.fan(i).actual) + " " + std::to_string(mac.profile().fans.at(i).minimum) + "-" +
                        std::to_string(mac.profile().fans.at(i).maximum) + ";";
            return text + "\n";
        });
    }
    bool fansAtMax() {
        return everyFan([](const sim::FanView& fan, const sim::FanProfile& profile) {
            return fan.manual && fan.target >= profile.maximum - 1;
        });
    }
};

// The session a user has before quitting: presets from the monitor window, thermal protection on and
// off, a rule added and its limit typed in the settings window, the monitor window open throughout;
// then the quit of the run command, SIGTERM. Kaltro ends with status 0, having handed the fans back:
// it waits for the release's answer, and the daemon writes the system's mode before it answers.
TEST_P(KaltroQuit, ALongSessionEndsTheNormalWay) {
    // Freed memory filled at once, so that a use of it shows as a crash rather than by chance.
    environment_ = {"MALLOC_PERTURB_=165"};
    if (testing::addressSanitized) {
        // Built sanitized, Kaltro is checked for leaks at its end; the system's D-Bus library keeps
        // a buffer of its own to the end, which is not the application's.
        std::ofstream("/tmp/kaltro-leaks.supp") << "leak:libdbus-1.so\n";
        fs::permissions("/tmp/kaltro-leaks.supp", fs::perms(0644));
        environment_.push_back("LSAN_OPTIONS=suppressions=/tmp/kaltro-leaks.supp");
    }
    startMachine(GetParam());
    enableFanControl();
    const std::string monitor = startWithWindow();
    ASSERT_FALSE(monitor.empty()) << kaltroLog();

    std::optional<Geometry> system;
    ASSERT_TRUE(eventually([&] { return (system = chosenPreset(monitor)).has_value(); })) << kaltroLog();
    ASSERT_TRUE(eventually([&] { return fanNotice(monitor) == 0; })) << kaltroLog();
    const auto taken = [&] {
        return !everyFan([](const sim::FanView& fan, const sim::FanProfile&) { return !fan.manual; });
    };
    ASSERT_TRUE(pickPreset(monitor, *system, 1, taken)) << kaltroLog();
    ASSERT_TRUE(eventually([&] { return fansAt(25); })) << fanState() << kaltroLog();
    // One right of "25%", chosen now; sent again while the fans are still held at a quarter.
    std::optional<Geometry> quarter;
    ASSERT_TRUE(eventually([&] { return (quarter = chosenPreset(monitor)) && quarter->x > system->x; })) << kaltroLog();
    ASSERT_TRUE(pickPreset(monitor, *quarter, 1, [&] { return !fansAt(25); })) << kaltroLog();
    ASSERT_TRUE(eventually([&] { return fansAt(50); })) << fanState() << kaltroLog();

    // Thermal protection takes every fan to Max, and gives them back to the preset once the CPU cools.
    ASSERT_EQ(ctl({"temp", "node:cpu", "97"}), 0);
    ASSERT_TRUE(eventually([&] { return fansAtMax(); })) << fanState() << kaltroLog();
    EXPECT_TRUE(holdsFor([&] { return fansAtMax(); }, 10s)) << "held while the CPU stays hot\n" << fanState();
    ASSERT_EQ(ctl({"temp", "node:cpu", "release"}), 0);
    ASSERT_TRUE(eventually([&] { return fansAt(50); })) << fanState() << kaltroLog();

    // "+" adds a line at the end of the list and scrolls to it; its limit is typed in, and a limit past
    // the highest is saved as the highest. The new line's place holds for a list longer than the area,
    // as the factory rules are.
    openFanTab();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t rules = savedSettings().adapterRules.size();
    ASSERT_GE(rules, 5u);
    ASSERT_TRUE(edit([&] { click(addButton); }, [&] { return savedSettings().adapterRules.size() == rules + 1; }))
        << kaltroLog();
    const auto addedLimit = [&](double celsius) {
        const std::vector<FanRule> saved = savedSettings().adapterRules;
        return saved.size() == rules + 1 && saved.back().aboveCelsius == celsius;
    };
    ASSERT_TRUE(typeLimit(addedThreshold, "77", [&] { return addedLimit(77); })) << kaltroLog();
    ASSERT_TRUE(typeLimit(addedThreshold, "200", [&] { return addedLimit(105); })) << kaltroLog();

    ASSERT_EQ(monitorWindows(), 1) << describeVisibleWindows();
    ASSERT_TRUE(fansAt(50)) << kaltroLog();
    EXPECT_EQ(stopKaltro(SIGTERM), 0) << lastLines(kaltroLog());
    EXPECT_TRUE(fansUnderTheSystem()) << "the fans handed back before Kaltro ended\n" << lastLines(kaltroLog());
}

// The scene path on macOS 14 with the daemon approved; the AppKit path on a Mac that reports 12.7,
// with the older line's helper blessed.
INSTANTIATE_TEST_SUITE_P(Paths, KaltroQuit, ::testing::Values("", "12.7"),
                         [](const ::testing::TestParamInfo<const char*>& path) {
                             return std::string(path.param[0] ? "AppKit" : "Scene");
                         });

} // namespace
} // namespace ostrel
