/*
 * Builds the settings page that decides what the menu bar shows and where the fan controls and
 * window actions are placed. makeMenuBarPanel adds its rows from top to bottom, and the helpers
 * before it tie a control to one OstrelSettings field through a pointer to member. A user's change
 * goes through context.edit into the settings, and the callbacks given to onRefresh bring stored
 * values back into the controls. Those callbacks hold references to the context and its store, so
 * both must outlive the panel.
 */
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Settings/SettingsPanelModels.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"

#include <QCheckBox>
#include <QLabel>

namespace ostrel {
namespace {

// A "show" checkbox 180 wide, then its source control, which greys while the checkbox is off.
QWidget* sourceLine(SettingsPanel& panel, QCheckBox* show, QWidget* source, bool OstrelSettings::*field) {
    show->setFixedWidth(180);
    SettingsPanelContext& context = panel.context();
    // Reads the stored setting, not the checkbox, so the result does not depend on the order in
    // which the callbacks run. The capture binds to the object that `context` refers to, not to
    // the local name, so it stays valid after this function returns.
    panel.onRefresh([&context, source, field] { source->setEnabled(context.value().*field); });
    return hstack({show, source}, 6);
}

// Ties a segmented picker, which works with string identifiers, to an enum field: rawValue gives
// the identifier to highlight, and fromRawValue turns a picked one back into E.
template <typename E>
QWidget* enumPicker(SettingsPanel& panel, const std::string& label, std::vector<PopupChoice> options,
                    E OstrelSettings::*field, int width) {
    SettingsPanelContext& context = panel.context();
    QWidget* picker = segmentedPicker(
        panel, label, std::move(options), [&context, field] { return std::string(rawValue(context.value().*field)); },
        [&context, field](const std::string& id) {
            // An identifier that matches no value of E yields nothing, and the setting keeps its
            // old value.
            if (const auto value = fromRawValue<E>(id)) context.edit([&](OstrelSettings& s) { s.*field = *value; });
        });
    picker->setFixedWidth(width);
    return hstack({picker}, 0);
}

QWidget* placement(SettingsPanel& panel, MenuPlacement OstrelSettings::*field) {
    auto* after = new QLabel(QString::fromStdString(localized("(the temperatures)")));
    after->setForegroundRole(QPalette::PlaceholderText);
    return hstack({enumPicker(panel, "Position", placementChoices(), field, 205), after}, 8);
}

} // namespace

SettingsPanel* makeMenuBarPanel(SettingsPanelContext& context) {
    auto* panel = new SettingsPanel(context);
    MonitorStore& store = context.store;

    panel->add(
        row("Menu Bar Content",
            sourceLine(*panel, check(*panel, "First temperature", &OstrelSettings::showPrimaryTemperature),
                       sourcePicker(*panel, &OstrelSettings::primarySource), &OstrelSettings::showPrimaryTemperature)));
    // The degree sign is split from the "C" after it because a hex escape takes in as many hex
    // digits as follow: "\xB0C" would be read as one escape that is too large for a char.
    panel->add(
        row("", vstack({sourceLine(*panel, check(*panel, "Second temperature", &OstrelSettings::showSecondTemperature),
                                   sourcePicker(*panel, &OstrelSettings::secondSource),
                                   &OstrelSettings::showSecondTemperature),
                        note("Thermal protection runs the fans at Max from 95\xC2\xB0"
                             "C on the hottest CPU or GPU sensor "
                             "until it cools below 85\xC2\xB0"
                             "C, whatever the menu bar shows.")},
                       5)));

    // The choices are passed as a function, so the fans come from the store's snapshot at the
    // moment the popup asks for them, not from the one that was current when the panel was built.
    SettingsPopup* rpm =
        popup(*panel, "Fan RPM source",
              {[&context] { return context.value().rpmSource; },
               [&context](const std::string& id) { context.edit([&](OstrelSettings& s) { s.rpmSource = id; }); }},
              [&store] { return fanSpeedChoices(store.snapshot().fans); });
    panel->add(row("", sourceLine(*panel, check(*panel, "Fan RPM", &OstrelSettings::showFanRPM), rpm,
                                  &OstrelSettings::showFanRPM)));

    panel->add(row("Menu Bar Text Order",
                   enumPicker(*panel, "Text Order", textOrderChoices(), &OstrelSettings::textOrder, 245)));

    QCheckBox* smaller = check(*panel, "Use smaller font (only for Horizontal)", &OstrelSettings::smallerHorizontalFont);
    // Only the enabled state follows the text order. The stored smallerHorizontalFont is left
    // alone, so the user's choice is still there on returning to Horizontal.
    panel->onRefresh(
        [&context, smaller] { smaller->setEnabled(context.value().textOrder == StatusTextOrder::horizontal); });
    panel->add(row("Options",
                   vstack({smaller, check(*panel, "Use shorter titles (ex: 35 2000)", &OstrelSettings::shorterTitles),
                           check(*panel, "Use red/orange colors for temperatures", &OstrelSettings::temperatureColors),
                           check(*panel, "Show thermometer icon", &OstrelSettings::showThermometer),
                           check(*panel, "Show alert if menu bar item is hidden on startup",
                                 &OstrelSettings::alertIfMenuHidden)},
                          13)));
    panel->addDivider(5);
    // This row and the next differ only in the field they write, so the two groups can be placed
    // independently.
    panel->add(row("Fan Controls", placement(*panel, &OstrelSettings::fanPlacement)));
    panel->add(row("Show Main Window &\nSettings", placement(*panel, &OstrelSettings::actionsPlacement)));
    panel->add(row("Visibility", note("Ostrel keeps its menu bar item enabled. If all text is turned off, the "
                                      "thermometer remains visible.")));
    return panel;
}

} // namespace ostrel
