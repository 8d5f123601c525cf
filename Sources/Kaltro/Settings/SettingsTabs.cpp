/*
 * Supplies the settings window's frame with its decisions as plain values: tab items, sizes,
 * confirmation texts and pop-up contents. Nothing here keeps state between calls; what is needed
 * comes from the arguments or the store. A pop-up is filled in two steps: popupWorkList completes
 * the choices with the current selection, and popupSelectionIndex then finds that selection in the
 * completed list. confirmReset is the one function that changes anything, and it runs only after
 * the user has answered the matching confirmation.
 */
#include "Kaltro/Settings/SettingsTabs.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/StatusSelection.hpp"
#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"

#include <algorithm>

namespace ostrel {

std::string_view settingsTabSymbol(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::application: return "app";
    case SettingsTab::menuBar: return "menubar.rectangle";
    case SettingsTab::temperatures: return "thermometer.medium";
    case SettingsTab::notifications: return "bubble";
    case SettingsTab::log: return "doc.text";
    case SettingsTab::fan: return "fan";
    case SettingsTab::update: return "arrow.triangle.2.circlepath";
    case SettingsTab::appearance: return "paintpalette";
    }
    return "info.circle";
}

std::vector<SettingsTabItem> settingsTabItems(SettingsTab selected, const std::function<bool(std::string_view)>& has) {
    std::vector<SettingsTabItem> items;
    for (SettingsTab tab : allCases<SettingsTab>()) {
        const std::string_view symbol = settingsTabSymbol(tab);
        // An empty function cannot be called without throwing, so its absence picks the overload
        // that needs none.
        items.push_back({tab, localized(rawValue(tab)),
                         has ? availableSymbolName(symbol, has) : availableSymbolName(symbol), tab == selected});
    }
    return items;
}

SettingsContentGeometry settingsContentGeometry(QSize contentSize) {
    SettingsContentGeometry geometry;
    // The 87 of the strip and 1 for the divider come off the height: 600 leaves 512. Anything too
    // small gives 1, never zero or less.
    geometry.areaHeight = std::max(contentSize.height() - (SettingsContentGeometry::tabStripHeight + 1), 1);
    // A width of 700 leaves 644 between the paddings. At 580 only 524 would be left, so the panel
    // stays at 540 and the content scrolls sideways.
    geometry.panelWidth = std::max(contentSize.width() - 2 * SettingsContentGeometry::horizontalPadding,
                                   SettingsContentGeometry::minimumPanelWidth);
    return geometry;
}

ResetConfirmation resetConfirmation(ResetTarget target) {
    if (target == ResetTarget::app)
        return {"Reset Ostrel settings?",
                "Display and monitoring preferences return to their defaults. Your fan rules for Power Adapter and "
                "Battery, the fan speed transition and the log folder are reset too, and fan control returns to "
                "System. The login item and existing log files remain as they are.",
                "Reset"};
    return {"Restore Ostrel defaults?",
            "The default temperature rules for Power Adapter and Battery replace your rules, and the fan speed "
            "transition returns to 5 seconds. Other settings are kept.",
            "Restore"};
}

void confirmReset(ResetTarget target, MonitorStore& store) {
    if (target == ResetTarget::app) {
        store.resetSettings();
        return;
    }
    // The startup request is withdrawn before the defaults are stored, so whoever is notified of
    // the settings change already finds it gone.
    store.fanControl().cancelStartupOstrelIntent();
    store.setPendingStartupOstrel(false);
    store.settings().restoreOstrelDefaults();
}

std::vector<PopupChoice> popupWorkList(const std::vector<PopupChoice>& choices, const std::string& selection) {
    std::vector<PopupChoice> items = choices;
    const bool listed =
        std::any_of(choices.begin(), choices.end(), [&](const PopupChoice& choice) { return choice.first == selection; });
    // Added at the end, so the real choices keep their positions. With choices a and b and a
    // stored c, the list has three items and popupSelectionIndex returns 2.
    if (!listed) items.emplace_back(selection, std::string(unavailableSourceTitle));
    return items;
}

std::optional<int> popupSelectionIndex(const std::vector<PopupChoice>& items, const std::string& identifier) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].first == identifier) return static_cast<int>(i);
    return std::nullopt;
}

std::vector<PopupChoice> temperatureSourceChoices(MonitorStore& store, const std::string& selection, Date at) {
    const OstrelSettings& settings = store.settings().value();
    // The same fallback as in applicationPanelState; the two must agree, or the checkbox and this
    // list would tell different stories.
    const bool experimental = settings.showExperimentalThermal.value_or(settings.showUnmapped);
    std::vector<PopupChoice> choices;
    for (auto& choice : StatusSelection::menuTemperatureSources(store.sourceRows(), selection, experimental, at))
        choices.emplace_back(std::move(choice.id), std::move(choice.title));
    return choices;
}

} // namespace ostrel
