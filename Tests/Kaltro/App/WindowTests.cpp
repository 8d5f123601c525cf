// The windows' logic without a display: the launch report and the settings window's size.

#include "Kaltro/App/LaunchReport.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"

#include <gtest/gtest.h>

namespace ostrel::testing {
namespace {

// One record sets every field and the other leaves visible and screenFrame untouched, so the test
// covers both the full form and the defaults.
TEST(LaunchReport, ChecksAndWindowsAreWrittenWithTheirKeysSortedAndFramesInScreenForm) {
    LaunchWindowRecord monitor;
    monitor.title = "Ostrel";
    monitor.className = "QMainWindow";
    monitor.visible = true;
    // The frame and the screen frame differ on purpose: x, y, width and height must come from this
    // one, and the screen_frame text from the other.
    monitor.frame = {146, 0.5, 1148, 1002};
    monitor.screenFrame = platform::Rect{0, 0, 1440, 900};
    monitor.alpha = 1;
    LaunchWindowRecord strip;
    strip.title = "";
    strip.className = "NSStatusBarWindow";
    strip.frame = {-1.25, 876, 62, 24};
    strip.alpha = 0.5;

    const std::string text = LaunchReport::text(4242, {LaunchReport::check(1.5, false, {}),
                                                       LaunchReport::check(8.25, true, {monitor, strip})});
    // Parsing takes layout and key order out of the value checks; the raw text is used again
    // below, where those two matter.
    const json::Json report = json::parse(text);
    EXPECT_EQ(report["pid"], 4242);
    EXPECT_EQ(report["application_did_finish_launching"], true);
    ASSERT_EQ(report["checks"].size(), 2u);
    EXPECT_EQ(report["checks"][0]["seconds_since_start"], 1.5);
    EXPECT_EQ(report["checks"][0]["measurements_fresh"], false);
    EXPECT_EQ(report["checks"][0]["main_run_loop_responsive"], true);
    EXPECT_TRUE(report["checks"][0]["windows"].empty());

    const json::Json& windows = report["checks"][1]["windows"];
    ASSERT_EQ(windows.size(), 2u);
    // The object is compared whole, so a key too many fails as surely as a wrong value.
    EXPECT_EQ(windows[0], json::parse(R"({"title": "Ostrel", "class": "QMainWindow", "visible": true,
        "width": 1148, "height": 1002, "x": 146, "y": 0.5, "screen_frame": "{{0, 0}, {1440, 900}}", "alpha": 1})"));
    EXPECT_EQ(windows[1]["screen_frame"], "none");
    EXPECT_EQ(windows[1]["x"], -1.25);
    EXPECT_EQ(windows[1]["class"], "NSStatusBarWindow");

    // Pretty printed, keys in order.
    EXPECT_LT(text.find("\"application_did_finish_launching\""), text.find("\"checks\""));
    // find gives npos, the largest value, for a missing key, so a missing "pid" would pass here;
    // the next line is what proves it is there.
    EXPECT_LT(text.find("\"checks\""), text.find("\"pid\""));
    EXPECT_NE(text.find("\n  \"pid\": 4242"), std::string::npos);
}

TEST(LaunchReport, RectanglesUseTheShortestExactNumbers) {
    EXPECT_EQ(LaunchReport::rectText({0, 25, 1440, 875}), "{{0, 25}, {1440, 875}}");
    EXPECT_EQ(LaunchReport::rectText({-1440, 0.5, 1440.25, 900}), "{{-1440, 0.5}, {1440.25, 900}}");
}

TEST(SettingsWindow, TheContentFitsTheScreenLessItsMarginAndTitleBarWithinItsLimits) {
    struct Case {
        QSize visible;
        int titleBar;
        QSize content;
    };
    // Width is the visible width less 32, at most 900; height is the visible height less 32 and
    // the title bar, at most 708. For 1440 by 875 that gives 1408 and 815, both cut to the limit;
    // for 20 by 40 it gives -12 and -20, both raised to 1.
    const Case cases[] = {
        {{1440, 875}, 28, {900, 708}}, // both limits
        {{1024, 640}, 28, {900, 580}}, // 640 - 32 - 28
        {{800, 600}, 28, {768, 540}},
        {{20, 40}, 28, {1, 1}}, // never below one point
    };
    for (const Case& c : cases)
        EXPECT_EQ(SettingsWindowCoordinator::contentSize(c.visible, c.titleBar), c.content) << c.visible.width();
}

} // namespace
} // namespace ostrel::testing
