/*
 * Turns settings and service status into plain state structs and choice lists for the panels, and
 * carries out the picks that touch more than one thing. The state functions only read: each fills
 * a fresh struct, which can be compared with an earlier one. The choose functions go the other
 * way: they resolve an identifier to an enum case, store its raw value in a copy of the settings,
 * and then set the preview override on the store. Identifiers offered by the theme lists are the
 * same raw values that the choose functions parse.
 */
#include "Kaltro/Settings/SettingsPanelModels.hpp"

#include "Kaltro/Core/GlobalShortcutService.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"

#include <cmath>
#include <filesystem>

namespace ostrel {

ApplicationPanelState applicationPanelState(MonitorStore& store) {
    const OstrelSettings& settings = store.settings().value();
    LoginSettingsService& login = store.services().login();
    ApplicationPanelState state;
    state.loginEnabled = login.enabled();
    state.loginMessage = login.message();
    state.runMode = settings.runMode;
    // Rounded to the nearest second, not cut: 1.6 shows as 2.
    state.interval = static_cast<int>(std::lround(store.interval()));
    state.mainShortcutEnabled = settings.mainShortcutEnabled;
    state.menuShortcutEnabled = settings.menuShortcutEnabled;
    state.shortcutMessage = store.hotkeys().message();
    state.diagnosticLogging = settings.extraLogging;
    // While the user has never set this choice, the optional is empty and the checkbox follows
    // showUnmapped.
    state.experimentalSensors = settings.showExperimentalThermal.value_or(settings.showUnmapped);
    state.otherSensors = store.showUnmapped();
    return state;
}

void setExperimentalSensors(SettingsStore& settings, bool show) {
    OstrelSettings value = settings.value();
    value.showExperimentalThermal = show;
    settings.setValue(std::move(value));
}

std::vector<PopupChoice> fanSpeedChoices(const std::vector<FanReading>& fans) {
    std::vector<PopupChoice> choices{{"average", "Average RPM"}, {"highest", "Highest RPM"}};
    for (const FanReading& fan : fans) choices.emplace_back("fan:" + std::to_string(fan.id), displayName(fan.name));
    return choices;
}

std::vector<PopupChoice> textOrderChoices() { return {{"horizontal", "Horizontal"}, {"vertical", "Vertical"}}; }
std::vector<PopupChoice> placementChoices() { return {{"above", "Above"}, {"below", "Below"}}; }

std::vector<PopupChoice> temperatureUnitChoices() {
    std::vector<PopupChoice> choices;
    // The order in this list is the order of the pop-up, independent of how the enum is declared.
    for (TemperatureUnit unit : {TemperatureUnit::celsius, TemperatureUnit::fahrenheit})
        choices.emplace_back(std::string(rawValue(unit)), title(unit));
    return choices;
}

std::string limitText(double celsius, TemperatureUnit unit) { return text(unit, celsius, false); }

NotificationPanelState notificationPanelState(const OstrelSettings& settings, const std::string& status) {
    NotificationPanelState state;
    state.enabled = settings.notificationsEnabled;
    state.status = status;
    state.triggersEnabled = settings.notificationsEnabled;
    state.anySensor = settings.notifyAnySensor;
    // A slider needs both switches. With notifications off and this trigger ticked, the tick still
    // shows but the slider is disabled, so turning notifications on again brings back the earlier
    // choice.
    state.anySensorSliderEnabled = state.triggersEnabled && settings.notifyAnySensor;
    state.anySensorLimit = limitText(settings.anySensorLimit, settings.temperatureUnit);
    state.highestCPU = settings.notifyHighestCPU;
    state.cpuSliderEnabled = state.triggersEnabled && settings.notifyHighestCPU;
    state.cpuLimit = limitText(settings.cpuLimit, settings.temperatureUnit);
    return state;
}

LogPanelState logPanelState(const OstrelSettings& settings, const std::string& status,
                            const std::optional<std::string>& fileURL) {
    LogPanelState state;
    // This says whether logging can be switched at all; the next field says whether it is switched
    // on.
    state.loggingEnabled = settings.logDirectory.has_value();
    state.logging = settings.logEnabled;
    if (settings.logDirectory) {
        // The folder's own name; a path ending in "/" names the folder before it.
        const std::filesystem::path folder = std::filesystem::path(*settings.logDirectory).lexically_normal();
        std::string name = folder.filename().string();
        // For "/tmp/logs/" the last component is empty, so the parent "/tmp/logs" supplies "logs".
        if (name.empty()) name = folder.parent_path().filename().string();
        // The root "/" has no name on either try and is shown as the path itself.
        state.folderName = name.empty() ? folder.string() : name;
        // The path stays as stored; only the name comes from the normalized form.
        state.folderPath = *settings.logDirectory;
    } else {
        state.folderName = localized("Choose a folder\xE2\x80\xA6");
    }
    // Converting NaN or infinity to int is undefined, so those fall back to 30. A fraction is cut
    // off: 12.9 gives 12.
    state.seconds = std::isfinite(settings.logInterval) ? static_cast<int>(settings.logInterval) : 30;
    // The cast matches %lld, which reads a long long; passing the int directly would not fit the
    // format.
    state.frequency = L("%lld secs", static_cast<long long>(state.seconds));
    state.status = settings.logEnabled ? status : localized("Off");
    state.canShowFile = fileURL.has_value();
    return state;
}

std::vector<PopupChoice> appearanceModeChoices() {
    return {{"automatic", "Automatic"}, {"light", "Light"}, {"dark", "Dark"}};
}

namespace {

std::vector<PopupChoice> themeChoices(bool dark) {
    std::vector<PopupChoice> choices{{"system", "macOS Default"}};
    // The system theme is left out here because the list already starts with it; otherwise it
    // could appear twice.
    for (MenuAppearance theme : allCases<MenuAppearance>())
        if (theme != MenuAppearance::system && isDark(theme) == dark)
            choices.emplace_back(std::string(rawValue(theme)), title(theme));
    return choices;
}

MenuAppearance themeOrSystem(const std::string& identifier) {
    return fromRawValue<MenuAppearance>(identifier).value_or(MenuAppearance::system);
}

} // namespace

std::vector<PopupChoice> lightThemeChoices() { return themeChoices(false); }
std::vector<PopupChoice> darkThemeChoices() { return themeChoices(true); }

AppearancePanelState appearancePanelState(const OstrelSettings& settings, std::optional<bool> previewDark,
                                          bool systemDark) {
    AppearancePanelState state;
    state.mode = std::string(rawValue(settings.menuAppearanceMode()));
    state.light = std::string(rawValue(settings.lightMenuAppearance()));
    state.dark = std::string(rawValue(settings.darkMenuAppearance()));
    // The side is settled first, from the system scheme and the override, and the theme is then
    // taken from that same side, so the two preview fields cannot disagree.
    state.previewDark = settings.menuUsesDark(systemDark, previewDark);
    state.previewTheme = state.previewDark ? settings.darkMenuAppearance() : settings.lightMenuAppearance();
    return state;
}

void chooseAppearanceMode(MonitorStore& store, const std::string& identifier) {
    const MenuAppearanceMode mode = fromRawValue<MenuAppearanceMode>(identifier).value_or(MenuAppearanceMode::automatic);
    OstrelSettings value = store.settings().value();
    value.menuAppearanceModeID = std::string(rawValue(mode));
    store.settings().setValue(std::move(value));
    // Clearing the override lets the preview follow the newly stored mode instead of a side forced
    // by an earlier theme pick.
    store.setMenuAppearancePreviewDark(std::nullopt);
}

void chooseLightTheme(MonitorStore& store, const std::string& identifier) {
    const MenuAppearance theme = themeOrSystem(identifier);
    OstrelSettings value = store.settings().value();
    // A dark theme is not kept in the light slot: the stored identifier is cleared instead. The
    // preview still turns to the light side below, even when the pick was turned down this way.
    value.lightMenuAppearanceID = isDark(theme) ? std::nullopt : std::optional<std::string>(std::string(rawValue(theme)));
    store.settings().setValue(std::move(value));
    store.setMenuAppearancePreviewDark(false);
}

void chooseDarkTheme(MonitorStore& store, const std::string& identifier) {
    const MenuAppearance theme = themeOrSystem(identifier);
    OstrelSettings value = store.settings().value();
    // The system theme is tested by name because it is allowed in this slot whatever isDark says
    // of it. A light theme clears the slot.
    value.darkMenuAppearanceID = theme == MenuAppearance::system || isDark(theme)
                                     ? std::optional<std::string>(std::string(rawValue(theme)))
                                     : std::nullopt;
    store.settings().setValue(std::move(value));
    store.setMenuAppearancePreviewDark(true);
}

} // namespace ostrel
