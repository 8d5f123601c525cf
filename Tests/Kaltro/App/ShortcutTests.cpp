/*
 * Drives the global shortcut service through a fake hot key back end, so that registration,
 * refusal and presses are tested without a window system. A test feeds settings to configure(),
 * which turns them into registrations, a set of usable shortcuts and a message for the user;
 * presses are then injected through the fake and counted by the installed actions. Time comes from
 * a function handed to the service, so the debounce is tested by moving a number. The last test
 * goes through the store instead, where registration waits for the services to start and follows
 * later settings changes.
 */
#include "Kaltro/Core/GlobalShortcutService.hpp"
#include "Tests/Kaltro/App/FakeHotKeys.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include <gtest/gtest.h>

using namespace ostrel;
using ostrel::testing::FakeHotKeys;

namespace {

constexpr std::uint32_t controlOption = platform::controlKey | platform::optionKey;
const RecordedShortcut optionK{40, platform::optionKey, "\xE2\x8C\xA5K"};
const RecordedShortcut controlOptionJ{38, controlOption, "\xE2\x8C\x83\xE2\x8C\xA5J"};

// Both shortcuts are enabled by default, so passing std::nullopt alone gives one that is switched
// on but unrecorded, the state in which the service asks for a recording.
OstrelSettings shortcuts(std::optional<RecordedShortcut> main, std::optional<RecordedShortcut> menu,
                         bool mainEnabled = true, bool menuEnabled = true) {
    OstrelSettings settings;
    settings.mainShortcutEnabled = mainEnabled;
    settings.menuShortcutEnabled = menuEnabled;
    settings.mainShortcut = std::move(main);
    settings.menuShortcut = std::move(menu);
    return settings;
}

// Spells the service's text out in full, so a change of its wording has to be made here too.
std::string unavailable(const std::string& label) {
    return label + " is already in use or unavailable. Record another shortcut.";
}

// The fake and the clock value are declared before the service that uses them, so they are built
// first and destroyed last. The actions only count, which lets a test tell a press that was
// accepted from one that really ran something.
struct ShortcutService : ::testing::Test {
    ShortcutService() {
        service.showMainWindow = [this] { ++mainRuns; };
        service.toggleMenu = [this] { ++menuRuns; };
    }

    FakeHotKeys hotKeys;
    double uptime = 100;
    // The clock reads the member at each call, so adding to uptime in a test moves the service's
    // time at once.
    GlobalShortcutService service{hotKeys, [this] { return uptime; }};
    int mainRuns = 0;
    int menuRuns = 0;
};

} // namespace

TEST_F(ShortcutService, ConfigurationsGiveTheirMessagesAndRegistrations) {
    // Same key code and modifiers under another label: the clash must be found by the keys, not by
    // the text shown.
    RecordedShortcut sameKeys = optionK;
    sameKeys.label = "other label";
    const RecordedShortcut unknownKey{999, platform::cmdKey, "\xE2\x8C\x98?"};
    struct Case {
        const char* name;
        OstrelSettings settings;
        bool optionKTaken;
        std::string message;
        // 0 is the main shortcut and 1 the menu's; on a clash of the two, the main one keeps the
        // keys.
        std::set<int> usable;
    };
    const std::vector<Case> cases{
        {"both recorded", shortcuts(optionK, controlOptionJ), false, "", {0, 1}},
        {"the same keys twice",
         shortcuts(optionK, sameKeys),
         false,
         std::string(GlobalShortcutService::sameShortcutsMessage),
         {0}},
        {"both enabled, neither recorded",
         shortcuts(std::nullopt, std::nullopt),
         false,
         std::string(GlobalShortcutService::recordMainMessage) + "\n" +
             std::string(GlobalShortcutService::recordMenuMessage),
         {}},
        {"menu enabled but unrecorded",
         shortcuts(optionK, std::nullopt),
         false,
         std::string(GlobalShortcutService::recordMenuMessage),
         {0}},
        {"disabled ones are neither registered nor asked for",
         shortcuts(optionK, std::nullopt, false, false),
         false,
         "",
         {}},
        {"taken by another application", shortcuts(optionK, controlOptionJ), true, unavailable(optionK.label), {1}},
        {"a key code with no key here", shortcuts(unknownKey, controlOptionJ), false, unavailable(unknownKey.label), {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake and a service for each case, so no registration or message carries over from the
        // case before.
        FakeHotKeys keys;
        // Must be set before configure(), which is when the keys are asked for.
        if (c.optionKTaken) keys.taken.insert({optionK.keyCode, optionK.modifiers});
        GlobalShortcutService fresh(keys, [] { return 100.0; });
        int runs = 0;
        fresh.showMainWindow = fresh.toggleMenu = [&] { ++runs; };
        fresh.configure(c.settings);
        EXPECT_EQ(fresh.message(), c.message);
        EXPECT_EQ(fresh.usable(), c.usable);
        EXPECT_EQ(keys.registered.size(), c.usable.size());
        // Whatever failed, the shortcut that registered works.
        if (c.usable.contains(1)) {
            // In each case where 1 is usable the menu shortcut is controlOptionJ, so this press
            // has to reach its action even when the main one was refused.
            EXPECT_EQ(keys.press(controlOptionJ.keyCode, controlOptionJ.modifiers), platform::noErr);
            EXPECT_EQ(runs, 1);
        }
    }
}

TEST_F(ShortcutService, AnUnchangedConfigurationChangesNothingAndAChangedOneRegistersAfresh) {
    hotKeys.taken.insert({optionK.keyCode, optionK.modifiers});
    service.configure(shortcuts(optionK, controlOptionJ));
    ASSERT_EQ(service.message(), unavailable(optionK.label));
    // The refused attempt counts too: one call for the main shortcut and one for the menu's.
    ASSERT_EQ(hotKeys.registerCalls, 2);
    int notices = 0;
    // Observed only after the first configure(), so the count covers just what follows.
    service.observe([&] { ++notices; });

    // Equal settings must not retry the refused keys, clear the message or notify anyone.
    service.configure(shortcuts(optionK, controlOptionJ));
    EXPECT_EQ(hotKeys.registerCalls, 2);
    EXPECT_EQ(service.message(), unavailable(optionK.label));
    EXPECT_EQ(notices, 0);

    // Switching the main one off drops its message and leaves only the menu's hot key.
    service.configure(shortcuts(optionK, controlOptionJ, false, true));
    EXPECT_EQ(service.message(), "");
    EXPECT_EQ(hotKeys.registered.size(), 1U);
    // Hot key ids are one above the usable() numbers: the menu shortcut is 1 there and 2 here.
    EXPECT_EQ(hotKeys.registered.begin()->second.hotKey.id, 2U);
    // The handler is installed once and kept through the later registrations.
    EXPECT_EQ(hotKeys.handlerInstalls, 1);
}

TEST_F(ShortcutService, WithoutAHandlerNothingIsRegisteredAndOnlyThatIsSaid) {
    hotKeys.handlerFails = true;
    // The unrecorded menu shortcut would normally ask for a recording; the handler's failure has
    // to replace that request, not join it.
    service.configure(shortcuts(optionK, std::nullopt));
    EXPECT_EQ(service.message(), GlobalShortcutService::handlerFailedMessage);
    EXPECT_EQ(hotKeys.registerCalls, 0);
    EXPECT_TRUE(service.usable().empty());
}

// The clock reads 100, 100.1, 100.3 and 100.5 at the presses. The one at 100.1 is swallowed, so
// mainRuns stays 1; the one at 100.5 acts and makes it 2.
TEST_F(ShortcutService, PressesWithinTheDebounceTimeActOnce) {
    service.configure(shortcuts(optionK, controlOptionJ));
    EXPECT_EQ(hotKeys.press(optionK.keyCode, optionK.modifiers), platform::noErr);
    uptime += 0.1;
    hotKeys.press(optionK.keyCode, optionK.modifiers);
    EXPECT_EQ(mainRuns, 1);
    uptime += 0.2;
    hotKeys.press(controlOptionJ.keyCode, controlOptionJ.modifiers);
    EXPECT_EQ(menuRuns, 1);
    // The same press through the hot key and the application's own key monitor.
    uptime += 0.2;
    hotKeys.press(optionK.keyCode, optionK.modifiers);
    // Comes at the same clock value as the press before it, so it must not run the action again,
    // yet it still returns true because the key belongs to a shortcut.
    EXPECT_TRUE(hotKeys.local(optionK.keyCode, optionK.modifiers));
    EXPECT_EQ(mainRuns, 2);
}

// The monitor's result says whether the key was consumed: false lets it travel on to the
// application.
TEST_F(ShortcutService, TheLocalMonitorTakesOnlyUsableShortcutsAndTheHandlerOnlyItsOwnKeys) {
    hotKeys.taken.insert({optionK.keyCode, optionK.modifiers});
    service.configure(shortcuts(optionK, controlOptionJ));
    ASSERT_TRUE(hotKeys.local);
    EXPECT_FALSE(hotKeys.local(optionK.keyCode, optionK.modifiers));           // not registered: passed on
    EXPECT_FALSE(hotKeys.local(controlOptionJ.keyCode, platform::controlKey)); // other modifiers
    // An event that carries no key code matches nothing, even with the right modifiers.
    EXPECT_FALSE(hotKeys.local(std::nullopt, controlOption));
    EXPECT_EQ(mainRuns + menuRuns, 0);
    EXPECT_TRUE(hotKeys.local(controlOptionJ.keyCode, controlOption));
    EXPECT_EQ(menuRuns, 1);

    // Moves past the debounce, so that it cannot be the reason why nothing runs below.
    uptime += 1;
    EXPECT_EQ(hotKeys.handler({platform::fourCharCode("XXXX"), 1}), platform::eventNotHandledErr);
    // The service's own signature with an id beyond the two in use, 1 and 2, counts as handled but
    // runs no action.
    EXPECT_EQ(hotKeys.handler({GlobalShortcutService::signature, 3}), platform::noErr);
    EXPECT_EQ(mainRuns + menuRuns, 1);
}

// The store's side: actions installed and shortcuts registered when its services start, and again
// on every change of the settings; the message reaches the store's observers.
struct StoreShortcuts : ostrel::testing::StoreFixture {};

TEST_F(StoreShortcuts, ServicesRegisterTheShortcutsAndSettingsChangesReconfigureThem) {
    // Stored before make(), so the store is created with these settings in place.
    storeSettings(shortcuts(optionK, std::nullopt, true, false));
    MonitorStore& made = make();
    drain();
    EXPECT_TRUE(hotKeys.registered.empty()); // not before the services start

    made.startServices();
    drain();
    ASSERT_EQ(hotKeys.registered.size(), 1U);
    hotKeys.press(optionK.keyCode, optionK.modifiers);
    EXPECT_EQ(windowRaised, 1);

    int& counted = countNotices();
    change([](OstrelSettings& s) { s.menuShortcutEnabled = true; });
    // The menu shortcut is now enabled but has no keys, so reconfiguring yields the request to
    // record it.
    EXPECT_EQ(made.hotkeys().message(), GlobalShortcutService::recordMenuMessage);
    EXPECT_GE(counted, 2); // the settings change and, later, the message
}
