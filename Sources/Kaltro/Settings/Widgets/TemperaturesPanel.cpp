/*
 * Builds the temperatures tab from a unit choice, a drive-reading checkbox and a reset button. The
 * first two read and write the settings through the context, while the button acts on the store
 * directly.
 */
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Settings/SettingsPanelModels.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace ostrel {

SettingsPanel* makeTemperaturesPanel(SettingsPanelContext& context) {
    auto* panel = new SettingsPanel(context);
    panel->add(row("Temperature Unit", radioGroup(
                                           *panel, "Temperature Unit", temperatureUnitChoices(),
                                           [&context] { return std::string(rawValue(context.value().temperatureUnit)); },
                                           [&context](const std::string& id) {
                                               // An identifier that matches no unit leaves the
                                               // settings unchanged.
                                               if (const auto unit = fromRawValue<TemperatureUnit>(id))
                                                   context.edit([&](OstrelSettings& s) { s.temperatureUnit = *unit; });
                                           })));
    panel->add(row("Optional",
                   vstack({check(*panel, "Check hard drive temperatures using SMART", &OstrelSettings::smartTemperatures),
                           note("Include the drive\xE2\x80\x99s own temperature reading alongside the other storage "
                                "sensors.")},
                          8)));
    // Bound separately so that the click handler captures the store itself rather than the
    // context.
    MonitorStore& store = context.store;
    // A click replaces the peaks with an empty set at once, without asking through `requestReset`.
    QWidget* reset = centred(actionButton(
        "Reset Max Temperatures", [&store] { store.setPeaks({}); }, 220));
    reset->setContentsMargins(0, 20, 0, 0);
    panel->add(reset);
    return panel;
}

} // namespace ostrel
