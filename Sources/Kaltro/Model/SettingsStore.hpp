#pragma once

// The one owner of the application's current settings. Loads them from the user defaults at
// start-up (migrating older documents), keeps them normalized after every change and writes every
// real change back as one JSON document.
//
// Main thread only: created by the application core and read and assigned by the interface and
// main-thread services. No locks. Observers are told before each change of `value` or
// `selectedTab` and must not assign from inside the notice.

#include "Kaltro/Model/OstrelSettings.hpp"
#include "Platform/Defaults/Defaults.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace ostrel {

class SettingsStore {
public:
    static constexpr std::string_view settingsKey = "Ostrel.Settings.v1";
    // An unreadable settings document is kept here before defaults are written over it.
    static constexpr std::string_view unreadableSettingsKey = "Ostrel.Settings.v1.unreadable";
    static constexpr std::string_view sampleIntervalKey = "sampleInterval";
    static constexpr std::string_view seenKey = "Ostrel.Installation.seen.v1";
    static constexpr std::string_view pendingKey = "Ostrel.Installation.pendingOstrel.v1";

    using ValueObserver = std::function<void(const OstrelSettings& newValue)>;
    using TabObserver = std::function<void(SettingsTab newTab)>;

    SettingsStore(platform::UserDefaults& preferences, bool allowFirstLaunchActivation, bool persistMigration);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const OstrelSettings& value() const { return value_; }
    // Normalizes (assigning a second time when that changed it) and writes real changes.
    void setValue(OstrelSettings newValue);

    SettingsTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(SettingsTab tab);

    bool shouldActivateOstrelOnFirstLaunch() const { return shouldActivateOstrelOnFirstLaunch_; }

    // True once while the first-launch switch to the rule preset is pending; clears it.
    bool consumeFirstLaunchOstrel();
    // Both rule lists, the transition time and the profile version back to the factory state.
    void restoreOstrelDefaults();

    // Returns a token for removeObserver.
    int observeValue(ValueObserver observer);
    int observeSelectedTab(TabObserver observer);
    void removeObserver(int token);

private:
    void assign(OstrelSettings newValue);
    void write();

    platform::UserDefaults& preferences_;
    bool shouldActivateOstrelOnFirstLaunch_ = false;
    OstrelSettings value_;
    SettingsTab selectedTab_ = SettingsTab::application;
    // The unreadable document found at start-up, until it is kept under unreadableSettingsKey.
    std::optional<platform::DefaultsValue> unreadableDocument_;
    std::map<int, ValueObserver> valueObservers_;
    std::map<int, TabObserver> tabObservers_;
    int nextToken_ = 1;
};

} // namespace ostrel
