// The global shortcuts of the real application under Xvfb (fixture: KaltroFixture.hpp).
#include "KaltroFixture.hpp"

namespace ostrel {
namespace {

// The menu shortcut from the user's settings document, pressed through XTest, opens the panel and
// closes it again; each press first writes the window report, so the report shows the panel as it
// was before that press.
TEST_F(KaltroSystem, TheMenuShortcutTogglesThePanelAfterReportingIt) {
    startMachine();
    startDisplay();
    const fs::path verify = home / "verify";
    const fs::path defaults = home / ".config" / "com.morvatek.kaltro.development.json";
    // A first start writes the settings document; the menu shortcut goes into it.
    startKaltro();
    ASSERT_TRUE(eventually([&] { return fs::exists(defaults); })) << kaltroLog();
    ASSERT_EQ(stopKaltro(SIGTERM), 0);
    Json stored = json::parse(readFile(defaults));
    const std::string encoded = stored["Ostrel.Settings.v1"]["data"].get<std::string>();
    Json settings = json::parse(x({"/bin/sh", "-c", "printf '%s' '" + encoded + "' | base64 -d"}));
    settings["menuShortcutEnabled"] = true;
    settings["menuShortcut"] = {{"keyCode", 40}, {"modifiers", 0x1800}, {"label", "\xE2\x8C\x83\xE2\x8C\xA5K"}};
    stored["Ostrel.Settings.v1"]["data"] = x({"/bin/sh", "-c", "printf '%s' '" + settings.dump() + "' | base64 -w0"});
    {
        std::ofstream file(defaults);
        file << stored.dump();
    }

    startKaltro({"--verify-window-actions", verify.string()});
    ASSERT_TRUE(eventually([&] { return strip().has_value(); })) << kaltroLog();
    const std::size_t before = visibleWindows().size();
    // The panel's visibility in the latest report; nothing when the report has no panel.
    const auto reportedPanel = [&]() -> std::optional<bool> {
        try {
            for (const Json& window : json::parse(readFile(verify / "shortcut-menu-state.json")))
                if (window.value("class", "") == "OstrelMenuPanel") return window.value("visible", false);
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };

    // Presses the shortcut until `windows` are shown: a key pressed while the panel still settles can
    // be lost.
    const auto pressUntil = [&](std::size_t windows) {
        return sendUntil(
            [&] {
                x({"/usr/bin/xdotool", "key", "ctrl+alt+k"});
            },
            [&] { return visibleWindows().size() == windows; });
    };
    ASSERT_TRUE(pressUntil(before + 1)) << kaltroLog() << readFile(defaults);
    EXPECT_NE(reportedPanel(), std::optional<bool>(true)) << readFile(verify / "shortcut-menu-state.json");

    EXPECT_TRUE(pressUntil(before)) << kaltroLog();
    EXPECT_EQ(reportedPanel(), std::optional<bool>(true)) << readFile(verify / "shortcut-menu-state.json");
}

} // namespace
} // namespace ostrel
