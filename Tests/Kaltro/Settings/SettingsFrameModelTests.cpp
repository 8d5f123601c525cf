// The settings window's frame and six panels without a display: tabs, geometry, pop-up lists, the
// reset confirmations and the panels' states and actions.

#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsPanelModels.hpp"
#include "Kaltro/Settings/SettingsTabs.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include <QSvgRenderer>

#include <gtest/gtest.h>

#include <set>

namespace ostrel::testing {
namespace {

// The predicate says which symbols can be drawn, and each tab has its own fallback: fan falls to
// "wind", temperatures to "thermometer". A tab with none left ends at "info.circle", as
// application does with the older set.
TEST(SettingsTabs, TitlesSymbolsAndSelectionFollowTheSystemsDrawings) {
    const std::set<std::string_view>
        modern{"app", "menubar.rectangle",           "thermometer.medium", "bubble",     "doc.text",
               "fan", "arrow.triangle.2.circlepath", "paintpalette",       "info.circle"};
    const std::set<std::string_view> older{"thermometer", "rectangle", "wind", "info.circle"};
    // Names come back in tab order, so the expected lists below depend on the order of the tabs.
    const auto symbols = [](const std::set<std::string_view>& has) {
        std::vector<std::string> names;
        for (const auto& item : settingsTabItems(SettingsTab::log, [&](std::string_view s) { return has.count(s) > 0; }))
            names.push_back(item.symbol);
        return names;
    };
    EXPECT_EQ(symbols(modern),
              (std::vector<std::string>{"app", "menubar.rectangle", "thermometer.medium", "bubble", "doc.text", "fan",
                                        "arrow.triangle.2.circlepath", "paintpalette"}));
    EXPECT_EQ(symbols(older), (std::vector<std::string>{"info.circle", "rectangle", "thermometer", "info.circle",
                                                        "info.circle", "wind", "info.circle", "info.circle"}));

    // Called without a predicate, so the built-in symbol check applies. The loop below requires
    // exactly the log tab to be selected.
    const auto items = settingsTabItems(SettingsTab::log);
    ASSERT_EQ(items.size(), 8u);
    std::vector<std::string> titles;
    for (const auto& item : items) {
        titles.push_back(item.title);
        EXPECT_EQ(item.selected, item.tab == SettingsTab::log);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Application", "Menu Bar", "Temperatures", "Notifications", "Log", "Fan",
                                                "Update", "Appearance"}));
}

// Matching settingsTabSymbol means that no fallback was taken. The renderer then has to parse the
// drawing, which catches a missing or malformed one.
TEST(SettingsTabs, OurSetDrawsEveryTabsOwnSymbol) {
    for (const SettingsTabItem& item : settingsTabItems(SettingsTab::application)) {
        EXPECT_EQ(item.symbol, settingsTabSymbol(item.tab));
        EXPECT_TRUE(QSvgRenderer(symbolSource(item.symbol)).isValid()) << item.symbol;
    }
}

// Expected pairs give the height first, then the width. The height is the window's less 88 but at
// least 1, so 90 gives 2 while 89 and 1 both give 1. The width is the window's less 56 but at
// least 540: 597 gives 541 and 595 stays at 540.
TEST(SettingsTabs, ContentGeometryClampsHeightAndWidth) {
    const std::vector<std::pair<QSize, SettingsContentGeometry>> cases{
        {{900, 708}, {620, 844}}, {{900, 580}, {492, 844}}, {{700, 90}, {2, 644}},
        {{700, 89}, {1, 644}},    {{700, 1}, {1, 644}},     {{597, 300}, {212, 541}},
        {{596, 300}, {212, 540}}, {{595, 300}, {212, 540}}, {{1, 1}, {1, 540}},
    };
    for (const auto& [size, expected] : cases) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        EXPECT_EQ(settingsContentGeometry(size), expected);
    }
}

// A selection that is not on offer is appended under a fixed title, even when it is empty and the
// list is too. With a repeated id the first entry is selected, so index 0 and not 1.
TEST(SettingsPopupModel, KeepsAStaleSelectionAsTheLastItemAndSelectsTheFirstMatch) {
    const std::vector<PopupChoice> ab{{"a", "A"}, {"b", "B"}};
    struct Case {
        std::vector<PopupChoice> choices;
        std::string selection;
        std::vector<PopupChoice> items;
        std::optional<int> selected;
    };
    const std::vector<Case> cases{
        {ab, "b", ab, 1},
        {ab, "x", {{"a", "A"}, {"b", "B"}, {"x", "Unavailable source"}}, 2},
        {{}, "", {{"", "Unavailable source"}}, 0},
        {{}, "x", {{"x", "Unavailable source"}}, 0},
        {{{"a", "A"}, {"a", "Again"}}, "a", {{"a", "A"}, {"a", "Again"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        const auto items = popupWorkList(c.choices, c.selection);
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(popupSelectionIndex(items, c.selection), c.selected);
    }
    // The index lookup alone does not add the stale entry. It has to be given the result of
    // popupWorkList to find one.
    EXPECT_EQ(popupSelectionIndex(ab, "x"), std::nullopt);
}

// Builds no store up front, because some tests must put settings in storage before the store reads
// them.
struct SettingsFrameTest : StoreFixture {};

TEST_F(SettingsFrameTest, ConfirmationsSayWhatIsLost) {
    const ResetConfirmation app = resetConfirmation(ResetTarget::app);
    EXPECT_EQ(app.title, "Reset Ostrel settings?");
    EXPECT_EQ(app.confirmTitle, "Reset");
    // rfind with position 0 can match only at the start, so this checks a prefix; the other texts
    // may stand anywhere in the message.
    EXPECT_EQ(app.message.rfind("Display and monitoring preferences return to their defaults.", 0), 0u);
    EXPECT_NE(app.message.find("The login item and existing log files remain as they are."), std::string::npos);
    const ResetConfirmation restore = resetConfirmation(ResetTarget::ostrel);
    EXPECT_EQ(restore.title, "Restore Ostrel defaults?");
    EXPECT_EQ(restore.confirmTitle, "Restore");
    EXPECT_NE(restore.message.find("Other settings are kept."), std::string::npos);
}

// Restoring resets the fan settings, here the ramp from 20 to 5 and the rule list, and leaves the
// unit and the log interval alone.
TEST_F(SettingsFrameTest, RestoreCancelsAPendingStartupPresetAndKeepsTheOtherSettings) {
    OstrelSettings stored;
    stored.preferredFanPresetID = "Ostrel";
    stored.temperatureUnit = TemperatureUnit::fahrenheit;
    stored.logInterval = 12;
    stored.fanRampSeconds = 20;
    stored.adapterRules = {rule(70, 40)};
    // Has to come before makeLive(), which loads these settings and takes the pending preset from
    // them.
    storeSettings(stored);
    makeLive();
    // Without a pending preset at this point, the later check that it was cancelled would prove
    // nothing.
    ASSERT_TRUE(store->pendingStartupOstrel());

    confirmReset(ResetTarget::ostrel, *store);
    EXPECT_FALSE(store->pendingStartupOstrel());
    const OstrelSettings& value = store->settings().value();
    EXPECT_EQ(value.fanRampSeconds, 5);
    EXPECT_EQ(value.adapterRules.size(), OstrelSettings().adapterRules.size());
    EXPECT_EQ(value.temperatureUnit, TemperatureUnit::fahrenheit);
    EXPECT_EQ(value.logInterval, 12);
    // The cancelled preset never takes the fans once the services start.
    store->startServices();
    // The status reply is what would let a pending preset go out. Zero apply requests after it
    // show that the cancellation holds.
    answer("status", daemonStatus());
    EXPECT_EQ(daemon->count("apply"), 0u);
}

// The reset happens before the services start, so the request has to wait and go out once the
// daemon has answered.
TEST_F(SettingsFrameTest, ResetSendsSystemAndReturnsEverySettingToItsDefault) {
    OstrelSettings stored;
    stored.preferredFanPresetID = "Max";
    stored.fanRampSeconds = 20;
    stored.temperatureUnit = TemperatureUnit::fahrenheit;
    storeSettings(stored);
    makeLive();
    confirmReset(ResetTarget::app, *store);
    store->startServices();
    answer("status", daemonStatus());
    ASSERT_GE(daemon->count("apply"), 1u);
    // The first applied policy counts: the stored "Max" must not reach the fans ahead of the
    // system mode.
    EXPECT_EQ(daemon->applied().front().mode, FanPolicyMode::system);
    EXPECT_EQ(store->settings().value().fanRampSeconds, 5);
    EXPECT_EQ(store->settings().value().temperatureUnit, TemperatureUnit::celsius);
}

// A theme pick stores an id that suits its side; an unknown one becomes "system" and a known theme
// of the other side leaves the field unset. It also turns the preview to that side. A mode pick
// clears the preview override, and an unknown mode becomes "automatic".
TEST_F(SettingsFrameTest, AppearancePicksStoreTheirSideAndSetThePreviewOverride) {
    make();
    struct Case {
        std::string name;
        std::function<void()> pick;
        // Points at the field a pick should write, so one loop can check three different ids.
        std::optional<std::string> OstrelSettings::*field;
        std::optional<std::string> stored;
        std::optional<bool> preview;
    };
    const std::vector<Case> cases{
        {"light ice blue", [&] { chooseLightTheme(*store, "iceBlue"); }, &OstrelSettings::lightMenuAppearanceID,
         "iceBlue", false},
        {"light dark theme", [&] { chooseLightTheme(*store, "midnight"); }, &OstrelSettings::lightMenuAppearanceID,
         std::nullopt, false},
        {"light default", [&] { chooseLightTheme(*store, "system"); }, &OstrelSettings::lightMenuAppearanceID, "system",
         false},
        {"light unknown", [&] { chooseLightTheme(*store, "chartreuse"); }, &OstrelSettings::lightMenuAppearanceID,
         "system", false},
        {"dark midnight", [&] { chooseDarkTheme(*store, "midnight"); }, &OstrelSettings::darkMenuAppearanceID, "midnight",
         true},
        {"dark light theme", [&] { chooseDarkTheme(*store, "milkGlass"); }, &OstrelSettings::darkMenuAppearanceID,
         std::nullopt, true},
        {"dark default", [&] { chooseDarkTheme(*store, "system"); }, &OstrelSettings::darkMenuAppearanceID, "system",
         true},
        {"mode dark", [&] { chooseAppearanceMode(*store, "dark"); }, &OstrelSettings::menuAppearanceModeID, "dark",
         std::nullopt},
        {"mode unknown", [&] { chooseAppearanceMode(*store, "sepia"); }, &OstrelSettings::menuAppearanceModeID,
         "automatic", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the opposite of the expected preview, so a pick that leaves it alone fails.
        // Where no override is expected it starts as false, which the pick has to clear.
        store->setMenuAppearancePreviewDark(!c.preview.value_or(true));
        c.pick();
        EXPECT_EQ(store->settings().value().*c.field, c.stored);
        EXPECT_EQ(store->menuAppearancePreviewDark(), c.preview);
    }
}

TEST_F(SettingsFrameTest, AppearanceStateShowsOwnChoicesAndTheSideInEffect) {
    make();
    OstrelSettings settings;
    settings.menuAppearanceModeID = "light";
    settings.lightMenuAppearanceID = "midnight"; // a dark theme on the light side is not shown as such
    settings.darkMenuAppearanceID = "obsidian";
    // The second argument is the preview override, unset here, and the third is whether the system
    // is dark.
    AppearancePanelState state = appearancePanelState(settings, std::nullopt, true);
    EXPECT_EQ(state.mode, "light");
    EXPECT_FALSE(state.previewDark); // the mode wins over a dark system
    // True when an id is among the real choices, with no entry for an unavailable one added.
    const auto listed = [](const std::vector<PopupChoice>& list, const std::string& id) {
        return popupSelectionIndex(list, id).has_value();
    };
    EXPECT_TRUE(listed(lightThemeChoices(), state.light));
    EXPECT_TRUE(listed(darkThemeChoices(), state.dark));
    // The override beats both the light mode and a light system, and the previewed theme then
    // comes from the dark side.
    state = appearancePanelState(settings, true, false);
    EXPECT_TRUE(state.previewDark);
    EXPECT_EQ(state.previewTheme, MenuAppearance::obsidian);
    EXPECT_EQ(lightThemeChoices().front(), (PopupChoice{"system", "macOS Default"}));
    EXPECT_EQ(darkThemeChoices().size(), 5u);
    EXPECT_EQ(lightThemeChoices().size(), 6u);
}

// While no choice has been made, the experimental switch takes its value from the other-sensors
// switch. After an explicit choice the two are independent.
TEST_F(SettingsFrameTest, ExperimentalSensorsFollowOtherSensorsUntilChosen) {
    OstrelSettings stored;
    stored.showUnmapped = true;
    storeSettings(stored);
    make();
    EXPECT_TRUE(applicationPanelState(*store).experimentalSensors);
    setExperimentalSensors(store->settings(), false);
    drain();
    EXPECT_EQ(store->settings().value().showExperimentalThermal, std::optional<bool>(false));
    // The switch is already on, so it goes off first; turning it on is then a real change that
    // could have carried the experimental one along.
    store->setShowUnmapped(false);
    store->setShowUnmapped(true);
    drain();
    const ApplicationPanelState state = applicationPanelState(*store);
    EXPECT_FALSE(state.experimentalSensors);
    EXPECT_TRUE(state.otherSensors);
}

// Limits are kept in Celsius and rounded after conversion: 91 is 195.8 in Fahrenheit and shows as
// 196, and 92 is 197.6 and shows as 198.
TEST(SettingsPanels, LimitTextsInBothUnits) {
    const std::vector<std::tuple<double, TemperatureUnit, std::string>> cases{
        {90, TemperatureUnit::celsius,
         "90\xC2\xB0"
         "C"},
        {90, TemperatureUnit::fahrenheit,
         "194\xC2\xB0"
         "F"},
        {91, TemperatureUnit::fahrenheit,
         "196\xC2\xB0"
         "F"},
        {92, TemperatureUnit::fahrenheit,
         "198\xC2\xB0"
         "F"},
        {40, TemperatureUnit::fahrenheit,
         "104\xC2\xB0"
         "F"},
        {105, TemperatureUnit::fahrenheit,
         "221\xC2\xB0"
         "F"},
    };
    for (const auto& [celsius, unit, expected] : cases) EXPECT_EQ(limitText(celsius, unit), expected) << celsius;
}

// Switching notifications off disables the controls but does not hide the stored choices: the
// highest-CPU trigger still reads as on. A slider needs both the main switch and its own trigger.
TEST(SettingsPanels, NotificationsStateDisablesTriggersWhileOff) {
    OstrelSettings settings;
    NotificationPanelState state = notificationPanelState(settings, "Off");
    EXPECT_FALSE(state.triggersEnabled);
    EXPECT_TRUE(state.highestCPU);
    EXPECT_FALSE(state.cpuSliderEnabled);
    EXPECT_EQ(state.cpuLimit, "90\xC2\xB0"
                              "C");
    settings.notificationsEnabled = true;
    state = notificationPanelState(settings, "Allowed in macOS");
    EXPECT_TRUE(state.cpuSliderEnabled);
    EXPECT_FALSE(state.anySensorSliderEnabled); // its trigger is off; its limit stays
    EXPECT_EQ(state.anySensorLimit, "90\xC2\xB0"
                                    "C");
}

// The status text appears only while logging is enabled; otherwise the panel says "Off", even when
// "Ready to record" is passed in. The folder shows as its last path component, and a trailing
// slash makes no difference. An interval of 7.9 is cut to 7 here, whereas normalized() would round
// it to 8.
TEST(SettingsPanels, LogStates) {
    struct Case {
        std::string name;
        // Edits a default value, so a case names just the fields that differ from the defaults.
        std::function<void(OstrelSettings&)> edit;
        std::string status;
        // The path of the current log file. It is set in the recording case alone, where the last
        // expected flag turns true.
        std::optional<std::string> file;
        LogPanelState expected;
    };
    const std::vector<Case> cases{
        {"defaults",
         [](OstrelSettings&) {},
         "Waiting",
         std::nullopt,
         {false, false, "Choose a folder\xE2\x80\xA6", std::nullopt, 30, "30 secs", "Off", false}},
        {"folder chosen, off",
         [](OstrelSettings& s) { s.logDirectory = "/home/u/Logs"; },
         "Ready to record",
         std::nullopt,
         {true, false, "Logs", "/home/u/Logs", 30, "30 secs", "Off", false}},
        {"recording",
         [](OstrelSettings& s) {
             s.logDirectory = "/home/u/Logs/";
             s.logEnabled = true;
             s.logInterval = 7.9;
         },
         "Recording \xC2\xB7 a.csv",
         "/home/u/Logs/a.csv",
         {true, true, "Logs", "/home/u/Logs/", 7, "7 secs", "Recording \xC2\xB7 a.csv", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OstrelSettings settings;
        c.edit(settings);
        EXPECT_EQ(logPanelState(settings, c.status, c.file), c.expected);
    }
}

// The two summaries come first, so the second fan lands at index 3. With no fans in the sample
// they are the whole list.
TEST(SettingsPanels, FanSpeedChoicesListTheFansOfTheSample) {
    EXPECT_EQ(fanSpeedChoices({}), (std::vector<PopupChoice>{{"average", "Average RPM"}, {"highest", "Highest RPM"}}));
    const auto choices = fanSpeedChoices({fan(0, 1200), fan(1, 1300)});
    ASSERT_EQ(choices.size(), 4u);
    EXPECT_EQ(choices[3].first, "fan:1");
}

} // namespace
} // namespace ostrel::testing
