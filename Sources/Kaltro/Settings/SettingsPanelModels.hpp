#pragma once

// What the Application, Menu Bar, Temperatures, Notifications, Log and Appearance panels show and
// do, without widgets: one state per panel built from the store, and the actions whose effect is
// more than storing one field.
//
// Main thread only.

#include "FanCore/Telemetry.hpp"
#include "Kaltro/Model/MenuAppearance.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Kaltro/Model/TemperatureUnit.hpp"
#include "Kaltro/Settings/SettingsTabs.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

class MonitorStore;
class SettingsStore;
class TelemetryLogService;

// MARK: Application

struct ApplicationPanelState {
    bool loginEnabled = false;
    std::string loginMessage; // empty: no note
    AppRunMode runMode = AppRunMode::background;
    int interval = 2; // whole seconds, 1…5
    bool mainShortcutEnabled = false;
    bool menuShortcutEnabled = false;
    std::string shortcutMessage; // empty: no row
    bool diagnosticLogging = false;
    bool experimentalSensors = false; // "Show TCMz, TCDX and Tp0A"
    bool otherSensors = false;

    bool operator==(const ApplicationPanelState&) const = default;
};
ApplicationPanelState applicationPanelState(MonitorStore& store);
// Always stores an explicit value; from then on the two sensor checkboxes are independent.
void setExperimentalSensors(SettingsStore& settings, bool show);

// MARK: Menu Bar

// "Average RPM", "Highest RPM", then one "fan:<id>" per fan of the sample with its display name.
std::vector<PopupChoice> fanSpeedChoices(const std::vector<FanReading>& fans);
std::vector<PopupChoice> textOrderChoices();
std::vector<PopupChoice> placementChoices();

// MARK: Temperatures and notifications

std::vector<PopupChoice> temperatureUnitChoices();
// A trigger line's limit as shown: whole degrees in the unit, with its suffix.
std::string limitText(double celsius, TemperatureUnit unit);

struct NotificationPanelState {
    bool enabled = false; // "Notification Center"
    std::string status;
    bool triggersEnabled = false; // "Trigger When", "Play sound", "Send Test Notification"
    bool anySensor = false;
    bool anySensorSliderEnabled = false;
    std::string anySensorLimit;
    bool highestCPU = false;
    bool cpuSliderEnabled = false;
    std::string cpuLimit;

    bool operator==(const NotificationPanelState&) const = default;
};
NotificationPanelState notificationPanelState(const OstrelSettings& settings, const std::string& status);

// MARK: Log

struct LogPanelState {
    bool loggingEnabled = false; // the checkbox accepts input (a folder is set)
    bool logging = false;
    std::string folderName; // "Choose a folder…" without a folder
    std::optional<std::string> folderPath;
    int seconds = 30;
    std::string frequency; // "30 secs"
    std::string status;    // the service's while logging, else "Off"
    bool canShowFile = false;

    bool operator==(const LogPanelState&) const = default;
};
LogPanelState logPanelState(const OstrelSettings& settings, const std::string& status,
                            const std::optional<std::string>& fileURL);

// MARK: Appearance

std::vector<PopupChoice> appearanceModeChoices();
std::vector<PopupChoice> lightThemeChoices();
std::vector<PopupChoice> darkThemeChoices();

struct AppearancePanelState {
    std::string mode;  // "automatic", "light" or "dark"
    std::string light; // a light theme's identifier, or "system"
    std::string dark;
    bool previewDark = false;
    MenuAppearance previewTheme = MenuAppearance::system;

    bool operator==(const AppearancePanelState&) const = default;
};
AppearancePanelState appearancePanelState(const OstrelSettings& settings, std::optional<bool> previewDark,
                                          bool systemDark);
// Each stores its pick and sets the preview override: none for a mode, the light or the dark side
// for a theme. An identifier that names nothing counts as "automatic" or the system theme.
void chooseAppearanceMode(MonitorStore& store, const std::string& identifier);
void chooseLightTheme(MonitorStore& store, const std::string& identifier);
void chooseDarkTheme(MonitorStore& store, const std::string& identifier);

} // namespace ostrel
