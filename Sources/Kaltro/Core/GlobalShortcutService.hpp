#pragma once

// The two system-wide keyboard shortcuts: identifier 1 brings up the main window, identifier 2
// opens or closes the menu panel. Each is registered as a hot key, so that it works while another
// application is active, and the application's own key presses are watched as well, so that it
// also works while one of its windows has the keyboard. `message` is the status sentence the
// settings window shows.
//
// Main thread only. Observers are told before `message` changes. A press that reaches both the
// hot key and the local monitor acts once: `invoke` drops calls within 0.15 s of the last one.

#include "Kaltro/Model/ChangeObservers.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Platform/HotKeys/HotKeys.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class GlobalShortcutService {
public:
    static constexpr std::uint32_t signature = platform::fourCharCode("OSTL");
    static constexpr double debounceSeconds = 0.15;
    static constexpr std::string_view recordMainMessage = "Record a shortcut for Show main window.";
    static constexpr std::string_view recordMenuMessage = "Record a shortcut for the menu bar menu.";
    static constexpr std::string_view handlerFailedMessage =
        "Could not enable keyboard shortcuts. Choose another shortcut and try again.";
    static constexpr std::string_view sameShortcutsMessage = "Choose different shortcuts for the main window and menu.";
    static constexpr std::string_view unavailableFormat = "%@ is already in use or unavailable. Record another shortcut.";
    static constexpr std::string_view reportFileName = "shortcut-menu-state.json";
    static constexpr std::string_view verifyArgument = "--verify-window-actions";

    // `uptime` is the system uptime in seconds (the debounce's clock); absent: the system clock's.
    explicit GlobalShortcutService(platform::HotKeys& hotKeys = platform::HotKeys::system(),
                                   std::function<double()> uptime = {});
    ~GlobalShortcutService();
    GlobalShortcutService(const GlobalShortcutService&) = delete;
    GlobalShortcutService& operator=(const GlobalShortcutService&) = delete;

    // Published value.
    const std::string& message() const { return message_; }
    int observe(std::function<void()> willChange) { return observers_.add(std::move(willChange)); }
    void removeObserver(int token) { observers_.remove(token); }

    std::function<void()> showMainWindow;
    std::function<void()> toggleMenu;

    // Registers the shortcuts of `settings`; a call with the same shortcuts and flags as the last
    // one changes nothing.
    void configure(const OstrelSettings& settings);
    // Runs the action of identifier 1 or 2, unless a shortcut ran within the debounce time.
    void invoke(int identifier);

    // Opens or closes the status item's panel, or clicks the status button; false when there is
    // neither.
    static bool pressStatusButton();
    // Opens or closes the panel of the legacy path's status item when one is shown (true); false
    // when there is none. The status item sets it when it is made.
    static inline std::function<bool()> pressLegacyStatusItem;
    // Writes the window report when the process runs with "--verify-window-actions DIR".
    static void recordOwnMenuState();
    static void recordOwnMenuState(const std::vector<std::string>& arguments);

    // Read by tests.
    const std::set<int>& usable() const { return usable_; }
    std::size_t registrationCount() const { return registrations_.size(); }

private:
    platform::OSStatus hotKeyPressed(const platform::EventHotKeyID& hotKey);
    bool localKeyDown(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers);
    void unregisterAll();

    platform::HotKeys& hotKeys_;
    std::function<double()> uptime_;
    std::string message_;
    platform::EventHandlerRef handler_ = 0;
    std::vector<platform::EventHotKeyRef> registrations_;
    std::vector<std::optional<RecordedShortcut>> previous_;
    std::vector<bool> previousEnabled_;
    std::set<int> usable_;
    std::shared_ptr<void> localMonitor_;
    double lastInvocation_ = -1.0;
    ChangeObservers observers_;
    // What the handler and the local monitor hold weakly.
    std::shared_ptr<GlobalShortcutService*> self_ = std::make_shared<GlobalShortcutService*>(this);
};

} // namespace ostrel
