// The settings window's Fan tab against the real daemon, under Xvfb with openbox: edits made with the
// mouse and keys reach the daemon as policies, and the simulated fans follow them.
#include "KaltroWindows.hpp"

namespace ostrel {
namespace {

class SettingsFanSystem : public KaltroWindows {
protected:
    // The rules preset chosen and running, with `adapter` and `battery` as the lists; the CPU held
    // at 70 °C so that rules up to that limit are in force.
    void startWithRules(std::vector<FanRule> adapter, std::vector<FanRule> battery) {
        storeSettings([&](OstrelSettings& settings) {
            settings.preferredFanPresetID = "Ostrel";
            settings.runMode = AppRunMode::normal;
            settings.adapterRules = adapter;
            settings.batteryRules = battery;
            settings.fanRampSeconds = 1;
        });
        startMachine();
        ASSERT_EQ(ctl({"temp", "node:cpu", "70"}), 0);
        enableFanControl();
        startDisplay(true);
        startKaltro();
        ASSERT_TRUE(eventually([&] { return fansNear(adapter.front().percentage); }, 40s)) << targets() << kaltroLog();
    }

    // The fans' targets, as the firmware was told.
    std::vector<double> fanTargets() {
        return machine_->service().withMachine([](sim::SimulatedMac& mac) {
            std::vector<double> result;
            for (std::size_t i = 0; i < mac.fanCount(); ++i) result.push_back(mac.fan(i).manual ? mac.fan(i).target : -1);
            return result;
        });
    }
    std::string targets() {
        std::string text = "targets:";
        for (double target : fanTargets()) text += " " + std::to_string(target);
        return text + "\n";
    }
    // Every fan in manual mode at `percent` of its 6800 RPM.
    bool fansNear(int percent) {
        const std::vector<double> all = fanTargets();
        return !all.empty() &&
               std::all_of(all.begin(), all.end(), [&](double target) { return std::abs(target - 68.0 * percent) < 40; });
    }
    static FanRule firstRule() {
        const std::vector<FanRule> rules = savedSettings().adapterRules;
        return rules.empty() ? FanRule{} : rules.front();
    }
    // The rule list back at its top: "+" scrolls the list to the new line at its end. The wheel goes on
    // until a turn of ten notches changes nothing.
    void scrollRulesToTop() {
        const Geometry window = geometry(settings_);
        x({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(window.x + firstPercentage.x),
           std::to_string(window.y + firstPercentage.y)});
        ASSERT_TRUE(eventually([&] {
            const std::string before = picture(settings_);
            x({"/usr/bin/xdotool", "click", "--repeat", "10", "--delay", "20", "4"});
            return settled(settings_) && picture(settings_) == before;
        })) << kaltroLog();
    }

    static FanRule rule(double above, int percentage, std::string source = "highestCPU") {
        FanRule r;
        r.aboveCelsius = above;
        r.percentage = percentage;
        r.source = std::move(source);
        return r;
    }
};

TEST_F(SettingsFanSystem, ARuleEditedInTheFanTabReachesTheDaemonAndTheFansFollow) {
    startWithRules({rule(45, 60)}, {rule(45, 40)});
    openFanTab();
    ASSERT_TRUE(choose(firstPercentage, "85", [] { return firstRule().percentage == 85; })) << kaltroLog();
    EXPECT_TRUE(eventually([&] { return fansNear(85); })) << targets() << kaltroLog();

    // A limit above the CPU's 70 °C takes the rule out of force: below the lowest rule the system
    // has the fans.
    ASSERT_TRUE(typeLimit(firstThreshold, "90", [] { return firstRule().aboveCelsius == 90; })) << kaltroLog();
    EXPECT_TRUE(eventually([&] { return fansUnderTheSystem(); })) << targets() << kaltroLog();
}

TEST_F(SettingsFanSystem, TheBatteryListRunsOnBatteryAndTheLastRuleRemovedHandsTheFansToTheSystem) {
    startWithRules({rule(45, 60)}, {rule(45, 40)});
    ASSERT_EQ(ctl({"power", "battery"}), 0);
    EXPECT_TRUE(eventually([&] { return fansNear(40); })) << targets() << kaltroLog();

    openFanTab();
    changeView([&] { click(batterySegment); });
    ASSERT_TRUE(edit([&] { click(firstRemove); }, [] { return savedSettings().batteryRules.empty(); })) << kaltroLog();
    EXPECT_TRUE(eventually([&] { return fansUnderTheSystem(); })) << targets() << kaltroLog();
}

TEST_F(SettingsFanSystem, TheRampSliderSendsThePolicyAgain) {
    startWithRules({rule(45, 60)}, {rule(45, 40)});
    openFanTab();
    ASSERT_EQ(ctl({"log", "clear"}), 0);
    // The click moves the slider too: it is clicked again while the rules are as before.
    const std::vector<FanRule> rules = savedSettings().adapterRules;
    ASSERT_TRUE(sendUntil(
        [&] {
            click(rampSlider);
            keys({"End"});
        },
        [] { return savedSettings().fanRampSeconds == 120; }, [&] { return savedSettings().adapterRules == rules; }))
        << kaltroLog();
    // The policy with a 120 s transition: the fans leave 60 % for 100 % only slowly.
    ASSERT_TRUE(choose(firstPercentage, "100", [] { return firstRule().percentage == 100; })) << kaltroLog();
    EXPECT_TRUE(eventually([&] { return !fanTargets().empty() && fanTargets().front() > 68.0 * 60 + 20; }))
        << targets() << kaltroLog();
    EXPECT_LT(fanTargets().front(), 68.0 * 90) << targets();
}

TEST_F(SettingsFanSystem, ResetConfirmedSendsSystem) {
    startWithRules({rule(45, 60)}, {rule(45, 40)});
    openSettings();
    // The confirmation takes the keys once it is the active window.
    const std::string confirmation = openWindow([&] { click(resetButton); });
    ASSERT_FALSE(confirmation.empty()) << kaltroLog();
    ASSERT_TRUE(sendUntil([&] { keys({"Return"}); }, [] { return savedSettings().fanRampSeconds == 5; },
                          [&] { return holdsFocus(confirmation); }))
        << kaltroLog();
    EXPECT_TRUE(eventually([&] { return fansUnderTheSystem(); })) << targets() << kaltroLog();
    const OstrelSettings saved = savedSettings();
    EXPECT_EQ(saved.fanRampSeconds, 5) << "every setting back to its default";
    EXPECT_EQ(saved.adapterRules.size(), OstrelSettings::factoryOstrelRules().size());
}

// Lists longer than the daemon takes are kept and sent; the daemon refuses them and keeps running
// what it had.
TEST_F(SettingsFanSystem, AThirtyThirdRuleIsRefusedAndTheDaemonKeepsItsPolicy) {
    std::vector<FanRule> rules{rule(45, 60)};
    for (int i = 1; i < 32; ++i) rules.push_back(rule(95, 100));
    startWithRules(rules, {rule(45, 40)});
    openFanTab();
    ASSERT_TRUE(edit([&] { click(addButton); }, [] { return savedSettings().adapterRules.size() == 33; })) << kaltroLog();
    scrollRulesToTop();
    ASSERT_TRUE(choose(firstPercentage, "85", [] {
        const OstrelSettings saved = savedSettings();
        return saved.adapterRules.size() == 33 && saved.adapterRules.front().percentage == 85;
    })) << kaltroLog();
    EXPECT_TRUE(holdsFor([&] { return fansNear(60); }, 5s)) << targets() << kaltroLog();
}

} // namespace
} // namespace ostrel
