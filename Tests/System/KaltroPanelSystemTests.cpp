// The menu panel of the real application under Xvfb and openbox, with the real daemon and the simulated
// Mac (fixture: KaltroFixture.hpp): a preset picked in the panel drives the fans, thermal protection
// shows in the panel, rows highlight under the pointer and the action rows do what they say.
//
// The panel has no accessibility tree of its own, so the tests find its parts by the layout's fixed
// geometry (offsets below) and read them back from the screen.
#include "KaltroFixture.hpp"

#include "Kaltro/FanControl/FanControlPreset.hpp"
#include "Simulator/SimulatedMac.hpp"

namespace ostrel {
namespace {

// Offsets in the panel, from its top-left corner, with the fans above the temperatures and the
// actions below them (the defaults). The panel is 320 wide with 12 px on either side.
constexpr int panelWidth = 320;
constexpr int side = 12;
// 4 px of top padding, the 18-px "Fans" header and its 6-px gap, then the 20-px preset row.
constexpr int fanHeaderTop = 4, fanHeaderHeight = 18;
constexpr int presetRowTop = 28, presetRowHeight = 20;
// The fan rows follow the preset row's 10-px gap.
constexpr int fanRowsTop = presetRowTop + presetRowHeight + 10;
// From the bottom: 12 px of padding, a 1-px spacer, then "Quit"; above it an 8+1+8-px divider,
// "Help & Support" and "About", another divider, "Settings…" and "Show Main Window". Rows are 24 high.
constexpr int actionRow = 24, actionDivider = 17;
constexpr int quitBottom = 13;
constexpr int showMainWindowBottom = quitBottom + 3 * actionRow + 2 * actionDivider + actionRow;

class KaltroPanel : public KaltroSystem {
protected:
    // Kaltro as the user leaves it after enabling fan control: the daemon registered and approved.
    void startWithFanControl(const std::function<void(OstrelSettings&)>& change = [](OstrelSettings&) {}) {
        storeSettings(change);
        startMachine();
        enableFanControl();
        startDisplay(true);
        startKaltro();
        ASSERT_TRUE(eventually([&] { return (bar_ = strip()).has_value(); })) << kaltroLog();
    }

    void pointAt(int left, int top) {
        x({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(left), std::to_string(top)});
    }

    // The panel's frame once it hangs under the strip.
    std::optional<Geometry> panel() {
        for (const std::string& id : visibleWindows()) {
            if (isStrip(id)) continue;
            const Geometry window = geometry(id);
            if (window.y >= bar_->y + bar_->height && window.width == panelWidth) return window;
        }
        return std::nullopt;
    }
    // Opens the panel with a click on the strip.
    Geometry openPanel() {
        std::optional<Geometry> shown;
        EXPECT_TRUE(sendUntil([&] { clickStrip(); }, [&] { return (shown = panel()).has_value(); })) << kaltroLog();
        return shown.value_or(Geometry{});
    }
    // Scrolls the panel's content to its end.
    void scrollToEnd(const Geometry& frame) {
        pointAt(frame.x + panelWidth / 2, frame.y + frame.height / 2);
        x({"/usr/bin/xdotool", "click", "--repeat", "40", "--delay", "10", "5"});
    }

    // One row of the panel's content, as it appears on the screen.
    Colours row(const Geometry& frame, int top, int height) {
        return colours({frame.x + 4, frame.y + top, panelWidth - 8, height});
    }
    // The green of the two fan rows' speed bars, drawn from the readings alone.
    int barInk(const Geometry& frame) { return row(frame, fanRowsTop, 2 * 40).green; }
    int noticeInk(const Geometry& frame) { return row(frame, fanHeaderTop, fanHeaderHeight).orange; }
    // The panel is drawn and the application has connected to the daemon: until it has, the header
    // carries the connection's status in orange.
    bool connected(const Geometry& frame) { return barInk(frame) > 0 && noticeInk(frame) == 0; }

    // Points at the action row at `top` (the content scrolled to its end) until it shows the highlight,
    // which the panel draws only after the scroll before it, then clicks it until `took` holds.
    bool clickRow(const Geometry& frame, int top, const std::function<bool()>& took) {
        const int left = frame.x + panelWidth / 2, middle = frame.y + top + actionRow / 2;
        return sendUntil([&] { clickAt(left, middle); }, took,
                         [&] {
                             pointAt(left, middle);
                             return eventually([&] { return row(frame, top, actionRow).highlight > 1000; },
                                               testing::inputLook);
                         });
    }

    std::optional<Geometry> bar_;
};

// "50%" in the panel: the daemon takes the fans to half their maximum, they ramp, and each fan row's
// bar grows with them.
TEST_F(KaltroPanel, FiftyPercentRampsTheFansAndTheirBars) {
    startWithFanControl();
    ASSERT_TRUE(eventually([&] { return fansUnderTheSystem(); }));
    const Geometry frame = openPanel();
    ASSERT_GT(frame.width, 0);
    // The presets take a click once the application has connected.
    ASSERT_TRUE(eventually([&] { return connected(frame); })) << noticeInk(frame) << "\n" << kaltroLog();
    const int before = barInk(frame);

    // The row of presets is centred in its frame: "System", "25%", then "50%", with 1-px separators.
    const int rowWidth = 72 + 5 +
                         static_cast<int>(width(FanControlPreset::quarter) + width(FanControlPreset::half) +
                                          width(FanControlPreset::threeQuarter) + width(FanControlPreset::maximum) +
                                          width(FanControlPreset::automaticMaximum));
    const int frameWidth = static_cast<int>(FanControlPresetLayout::menuWidth) + 8;
    const int half = side + (frameWidth - rowWidth) / 2 + 72 + 1 + static_cast<int>(width(FanControlPreset::quarter)) +
                     1 + static_cast<int>(width(FanControlPreset::half)) / 2;
    ASSERT_TRUE(
        sendUntil([&] { clickAt(frame.x + half, frame.y + presetRowTop + presetRowHeight / 2); },
                  [&] { return everyFan([](const sim::FanView& fan, const sim::FanProfile&) { return fan.manual; }); }))
        << kaltroLog();

    EXPECT_TRUE(eventually([&] {
        return everyFan([](const sim::FanView& fan, const sim::FanProfile& profile) {
            return fan.manual && std::abs(fan.target - profile.maximum / 2) < 100 &&
                   std::abs(fan.actual - fan.target) < 100;
        });
    })) << kaltroLog();
    int after = 0;
    EXPECT_TRUE(eventually([&] { return (after = barInk(frame)) > before * 5 / 4; }))
        << "bar ink " << before << " then " << after;
    EXPECT_TRUE(panel().has_value()) << "the panel stays open";
}

// At 96 °C the daemon's thermal protection takes the fans to Max; the panel's header carries the
// orange notice ("Thermal protection · Max · 96°C") beside "Fans".
TEST_F(KaltroPanel, AHotCpuShowsThermalProtectionInTheHeader) {
    startWithFanControl();
    const Geometry frame = openPanel();
    ASSERT_GT(frame.width, 0);
    ASSERT_TRUE(eventually([&] { return fansUnderTheSystem(); }));
    EXPECT_TRUE(eventually([&] { return connected(frame); }))
        << "no notice once connected while the fans are the system's: " << noticeInk(frame) << "\n"
        << kaltroLog();

    ASSERT_EQ(ctl({"temp", "node:cpu", "96"}), 0);
    EXPECT_TRUE(eventually([&] {
        return everyFan([](const sim::FanView& fan, const sim::FanProfile& profile) {
            return fan.manual && fan.target >= profile.maximum - 1;
        });
    })) << kaltroLog();
    int ink = 0;
    EXPECT_TRUE(eventually([&] { return (ink = noticeInk(frame)) > 100; })) << ink;
}

// The row under the pointer takes the highlight; moving on moves it.
TEST_F(KaltroPanel, TheRowUnderThePointerIsHighlighted) {
    startWithFanControl();
    const Geometry frame = openPanel();
    ASSERT_GT(frame.width, 0);
    scrollToEnd(frame);
    const int quit = frame.height - quitBottom - actionRow, about = quit - actionDivider - 2 * actionRow;
    const auto lit = [&](int top) { return row(frame, top, actionRow).highlight; };

    pointAt(frame.x + panelWidth / 2, frame.y + about + actionRow / 2);
    EXPECT_TRUE(eventually([&] { return lit(about) > 1000; })) << lit(about);
    EXPECT_EQ(lit(quit), 0);
    pointAt(frame.x + panelWidth / 2, frame.y + quit + actionRow / 2);
    EXPECT_TRUE(eventually([&] { return lit(quit) > 1000 && lit(about) == 0; })) << lit(quit) << " " << lit(about);
}

// "Show Main Window" closes the panel first, then brings up the one monitor window; asked again,
// it still shows one.
TEST_F(KaltroPanel, ShowMainWindowClosesThePanelAndOpensOneMonitorWindow) {
    startWithFanControl();
    for (int time = 0; time < 2; ++time) {
        const Geometry frame = openPanel();
        ASSERT_GT(frame.width, 0);
        scrollToEnd(frame);
        EXPECT_TRUE(clickRow(frame, frame.height - showMainWindowBottom - actionRow, [&] { return !panel(); }))
            << "the panel closes";
        EXPECT_TRUE(eventually([&] { return monitorWindows() == 1; })) << kaltroLog();
    }
    EXPECT_TRUE(holdsFor([&] { return monitorWindows() == 1; }, 2s));
}

// "Quit" ends Kaltro, which hands the fans back to the system on its way out.
TEST_F(KaltroPanel, QuitEndsTheApplicationAndTheFansGoBackToTheSystem) {
    startWithFanControl([](OstrelSettings& settings) { settings.preferredFanPresetID = "Max"; });
    ASSERT_TRUE(eventually([&] { return !fansUnderTheSystem(); })) << "the start-up preset takes the fans\n"
                                                                   << kaltroLog();
    const Geometry frame = openPanel();
    ASSERT_GT(frame.width, 0);
    scrollToEnd(frame);
    ASSERT_TRUE(clickRow(frame, frame.height - quitBottom - actionRow, [&] { return !running(); })) << kaltroLog();

    EXPECT_EQ(stopKaltro(0), 0) << kaltroLog();
    EXPECT_TRUE(eventually([&] { return fansUnderTheSystem(); }));
    EXPECT_FALSE(strip().has_value());
}

} // namespace
} // namespace ostrel
