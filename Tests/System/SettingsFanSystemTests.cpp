// The settings window's Fan tab against the real daemon, under Xvfb with openbox: edits made with the
// mouse and keys reach the daemon as policies, and the simulated fans follow them.
#include "KaltroFixture.hpp"

namespace ostrel {
namespace {

// Places in the settings window, from its top left (the layout is fixed: the font, the tab strip,
// the row column and the rule-list padding do not change).
struct Spot {
    int x, y;
};

class SettingsFanSystem : public KaltroSystem {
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
        startDaemon();
        ASSERT_EQ(run({kaltro.string(), "--register-fan-helper"}, true).exit, 0);
        ASSERT_EQ(standIn_.launchctl({"approve", "system/" + std::string(FanControlIdentity::helper)}).exit, 0);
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
    bool fansWithTheSystem() {
        return machine_->service().withMachine([](sim::SimulatedMac& mac) {
            for (std::size_t i = 0; i < mac.fanCount(); ++i)
                if (mac.fan(i).manual) return false;
            return mac.fanCount() > 0;
        });
    }

    // The settings document as the application saved it in the user's defaults file.
    static OstrelSettings savedSettings() {
        const fs::path file = home / ".config" / (std::string(FanControlIdentity::app) + ".json");
        try {
            const std::string encoded =
                json::parse(readFile(file)).at(std::string(SettingsStore::settingsKey)).at("data");
            static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string document;
            int bits = 0, buffer = 0;
            for (char c : encoded) {
                const auto value = digits.find(c);
                if (value == std::string::npos) continue;
                buffer = (buffer << 6) | static_cast<int>(value);
                if ((bits += 6) >= 8) document += static_cast<char>((buffer >> (bits -= 8)) & 0xFF);
            }
            return OstrelSettings::fromJson(json::parse(document));
        } catch (const std::exception&) {
            return {};
        }
    }

    std::string windowNamed(const std::string& name) {
        for (const std::string& id : visibleWindows())
            if (x({"/usr/bin/xdotool", "getwindowname", id}) == name) return id;
        return {};
    }

    // Ctrl+, in the monitor window: the window opens on the Application tab, active and settled.
    void openSettings() {
        std::string monitor;
        ASSERT_TRUE(eventually([&] { return !(monitor = windowNamed("Ostrel")).empty(); })) << kaltroLog();
        ASSERT_TRUE(sendUntil(
            [&] {
                x({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+comma"});
            },
            [&] { return !(settings_ = windowNamed("Settings")).empty(); }, [&] { return holdsFocus(monitor); }))
            << kaltroLog();
        ASSERT_TRUE(eventually([&] { return holdsFocus(settings_); })) << kaltroLog();
        ASSERT_TRUE(settled(settings_)) << kaltroLog();
    }
    void openFanTab() {
        openSettings();
        changeView([&] { click(fanTab()); });
    }

    // Does `action` in the settled settings window until the window shows its outcome: a picture other
    // than before that holds over two looks. It is done again only while the window shows what it did.
    void changeView(const std::function<void()>& action) {
        ASSERT_TRUE(settled(settings_)) << kaltroLog();
        const std::string before = picture(settings_);
        std::string last;
        ASSERT_TRUE(sendUntil(
            action,
            [&] {
                const std::string now = picture(settings_);
                const bool steady = !now.empty() && now != before && now == last;
                last = now;
                return steady;
            },
            [&] { return picture(settings_) == before; }))
            << kaltroLog();
    }

    // What the Fan tab edits, as saved.
    static auto fanSettings() {
        const OstrelSettings saved = savedSettings();
        return std::make_tuple(saved.adapterRules, saved.batteryRules, saved.fanRampSeconds);
    }
    static FanRule firstRule() {
        const std::vector<FanRule> rules = savedSettings().adapterRules;
        return rules.empty() ? FanRule{} : rules.front();
    }
    // Does `edit` until `took` holds of what the application saved; again only while what the Fan tab
    // edits is saved as before.
    bool edit(const std::function<void()>& edit, const std::function<bool()>& took) {
        const auto before = fanSettings();
        return sendUntil(edit, took, [&] { return fanSettings() == before; });
    }
    // Picks the entry whose title starts with `text` from the pop-up under `spot` until `took`. The
    // pop-up takes the keys once it has settled; Return closes it, and one left open by lost keys
    // takes them again.
    bool choose(Spot spot, const std::string& text, const std::function<bool()>& took) {
        const std::vector<std::string> windows = visibleWindows();
        return edit(
            [&] {
                if (shownSince(windows).empty() && openWindow([&] { click(spot); }).empty()) return;
                type(text);
                keys({"Return"});
            },
            took);
    }

    Spot fanTab() {
        const Geometry window = geometry(settings_);
        // Eight tabs centred in the strip; the Fan tab is the sixth.
        return {window.width / 2 + fanTabFromCentre, 26};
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

    void click(Spot spot) {
        const Geometry window = geometry(settings_);
        clickAt(window.x + spot.x, window.y + spot.y);
    }
    void keys(std::vector<std::string> names) {
        for (std::string& name : names) {
            x({"/usr/bin/xdotool", "key", "--clearmodifiers", name});
            std::this_thread::sleep_for(150ms);
        }
    }
    void type(const std::string& text) { x({"/usr/bin/xdotool", "type", "--delay", "60", text}); }

    static FanRule rule(double above, int percentage, std::string source = "highestCPU") {
        FanRule r;
        r.aboveCelsius = above;
        r.percentage = percentage;
        r.source = std::move(source);
        return r;
    }

    // From the fixed layout (see Spot).
    static constexpr int fanTabFromCentre = 139;
    static constexpr Spot batterySegment{609, 107};
    static constexpr Spot firstPercentage{399, 155};
    static constexpr Spot firstThreshold{741, 155};
    static constexpr Spot firstRemove{803, 155};
    static constexpr Spot addButton{216, 334};
    static constexpr Spot rampSlider{509, 444};
    static constexpr Spot resetButton{449, 581};
    std::string settings_;
};

TEST_F(SettingsFanSystem, ARuleEditedInTheFanTabReachesTheDaemonAndTheFansFollow) {
    startWithRules({rule(45, 60)}, {rule(45, 40)});
    openFanTab();
    ASSERT_TRUE(choose(firstPercentage, "85", [] { return firstRule().percentage == 85; })) << kaltroLog();
    EXPECT_TRUE(eventually([&] { return fansNear(85); })) << targets() << kaltroLog();

    // A limit above the CPU's 70 °C takes the rule out of force: below the lowest rule the system
    // has the fans.
    ASSERT_TRUE(edit(
        [&] {
            click(firstThreshold);
            keys({"ctrl+a"});
            type("90");
            keys({"Tab"});
        },
        [] { return firstRule().aboveCelsius == 90; }))
        << kaltroLog();
    EXPECT_TRUE(eventually([&] { return fansWithTheSystem(); })) << targets() << kaltroLog();
}

TEST_F(SettingsFanSystem, TheBatteryListRunsOnBatteryAndTheLastRuleRemovedHandsTheFansToTheSystem) {
    startWithRules({rule(45, 60)}, {rule(45, 40)});
    ASSERT_EQ(ctl({"power", "battery"}), 0);
    EXPECT_TRUE(eventually([&] { return fansNear(40); })) << targets() << kaltroLog();

    openFanTab();
    changeView([&] { click(batterySegment); });
    ASSERT_TRUE(edit([&] { click(firstRemove); }, [] { return savedSettings().batteryRules.empty(); })) << kaltroLog();
    EXPECT_TRUE(eventually([&] { return fansWithTheSystem(); })) << targets() << kaltroLog();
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
    EXPECT_TRUE(eventually([&] { return fansWithTheSystem(); })) << targets() << kaltroLog();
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
