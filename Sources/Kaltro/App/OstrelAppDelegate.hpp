#pragma once

// The application delegate of both interface paths. At launch it wires what lives outside the
// windows: the application icon, the window router, the status item, the legacy menus, the store's
// services and the activation policy chosen by the run mode. It answers reopening, hands the fans
// back on quit before removing the status item, never quits when the last window closes, warns once
// when the status item cannot be seen, and writes the launch verification report when asked.
//
// Main thread only: the platform's calls and the deferred work (main queue) run there. The delegate
// never owns the store.

#include "Kaltro/App/LaunchReport.hpp"
#include "Platform/Clock/Clock.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {

class LegacyMenuActions;
class LegacyStatusItem;
class MonitorStore;

class OstrelAppDelegate {
public:
    static constexpr const char* hiddenTitle = "Ostrel is hidden in the menu bar";
    static constexpr const char* hiddenMessage =
        "Open Ostrel from Applications to access its controls. Make room in the menu bar by closing or hiding other "
        "menu bar items, then reopen Ostrel.";

    explicit OstrelAppDelegate(std::vector<std::string> arguments, const Clock& clock = Clock::system());
    ~OstrelAppDelegate();
    OstrelAppDelegate(const OstrelAppDelegate&) = delete;
    OstrelAppDelegate& operator=(const OstrelAppDelegate&) = delete;

    // Set by whoever creates the delegate.
    std::weak_ptr<MonitorStore> store;

    void applicationDidFinishLaunching();
    // Opening the application again while it runs; answers false (nothing further to do).
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

    void showMonitorWindow();
    void checkHiddenMenuItem();
    void recordLaunch(const std::filesystem::path& directory);

    // The first window titled exactly "Ostrel" that can take the keyboard, restored, made key and
    // front; then the application is activated, found or not.
    static void raiseMonitorWindow();
    // The application's windows as the report records them.
    static std::vector<LaunchWindowRecord> windowRecords();

    LegacyStatusItem* legacyStatus() const { return legacyStatus_.get(); }
    LegacyMenuActions* legacyActions() const { return legacyActions_.get(); }
    const std::vector<json::Json>& runtimeChecks() const { return runtimeChecks_; }

private:
    bool legacyPreview() const;
    bool background() const;

    const std::vector<std::string> arguments_;
    const Clock& clock_;
    std::unique_ptr<LegacyStatusItem> legacyStatus_;
    std::unique_ptr<LegacyMenuActions> legacyActions_;
    const double startedAt_;
    std::vector<json::Json> runtimeChecks_;
    // What deferred work holds weakly.
    std::shared_ptr<OstrelAppDelegate*> self_;
};

} // namespace ostrel
