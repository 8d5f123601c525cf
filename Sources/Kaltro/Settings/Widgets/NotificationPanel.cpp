/*
 * Builds the settings page for temperature alerts: the main switch, two triggers with their
 * limits, the sound option and a test button. Most controls write straight to the settings through
 * the context, while the main switch and the test button go through the notification service. One
 * last refresh callback combines the settings with the service's status and decides which parts
 * can be used. The context, the service and the settings store are held by reference and must
 * outlive the panel.
 */
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsPanelModels.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

namespace ostrel {
namespace {

// One trigger: its checkbox (165 wide), the limit slider in whole °C from 40 to 105, and the limit
// as shown in the chosen unit.
QWidget* alertLimit(SettingsPanel& panel, const std::string& title, bool OstrelSettings::*enabled,
                    double OstrelSettings::*limit) {
    // The limit is stored in Celsius whatever unit is chosen; only the label converts it. The
    // slider therefore keeps its 40 to 105 scale when the user changes the unit.
    SettingsPanelContext& context = panel.context();
    QCheckBox* box = check(panel, title, enabled);
    box->setFixedWidth(165);
    QSlider* slider = wholeSlider(
        panel, L("%@ limit", localized(title)), 40, 105, [&context, limit] { return context.value().*limit; },
        [&context, limit](double celsius) { context.edit([&](OstrelSettings& s) { s.*limit = celsius; }); });
    auto* value = new QLabel;
    value->setTextFormat(Qt::PlainText);
    value->setFixedWidth(54);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ostrelMonospacedDigit(*value);
    // The label shows the stored limit, not the slider's position. With 80.4 stored, the slider
    // stands at 80 while limitText still receives 80.4.
    panel.onRefresh([&context, slider, value, enabled, limit] {
        slider->setEnabled(context.value().*enabled);
        applyText(*value, limitText(context.value().*limit, context.value().temperatureUnit));
    });
    QWidget* line = hstack({box, slider, value}, 14);
    // Index 1 is the slider, between the checkbox (0) and the value (2), so it takes the spare
    // width. The cast holds because hstack gives its holder a QHBoxLayout; reordering the widgets
    // means changing the index.
    static_cast<QBoxLayout*>(line->layout())->setStretch(1, 1);
    return line;
}

} // namespace

// The checkbox's state is read from the settings at each refresh, so if the service does not store
// a switch the user turned on, the box goes back to off then.
SettingsPanel* makeNotificationPanel(SettingsPanelContext& context) {
    auto* panel = new SettingsPanel(context);
    NotificationSettingsService& notifications = context.services.notifications();
    SettingsStore& settings = context.settings;

    // The service stores the switch, after asking for permission when it goes on.
    QCheckBox* center = check(
        *panel, "Notification Center", [&context] { return context.value().notificationsEnabled; },
        [&notifications, &settings](bool on) { notifications.setEnabled(on, settings); });
    // Made verbatim because its text is not a fixed string to look up: the refresh callback at the
    // end fills it from the panel state.
    QLabel* status = note("", true);
    status->setObjectName(QStringLiteral("NotificationStatus"));
    panel->add(row("Send Using", vstack({center, status}, 8)));
    panel->addDivider(3);

    auto* intro = new QLabel(QString::fromStdString(localized("Temperature is above limit for")));
    QWidget* triggers =
        vstack({intro,
                alertLimit(*panel, "Any identified sensor", &OstrelSettings::notifyAnySensor,
                           &OstrelSettings::anySensorLimit),
                alertLimit(*panel, "Highest CPU", &OstrelSettings::notifyHighestCPU, &OstrelSettings::cpuLimit)},
               16);
    QWidget* triggerRow = row("Trigger When", triggers);
    panel->add(triggerRow);
    QCheckBox* sound = check(*panel, "Play sound", &OstrelSettings::notificationSound);
    panel->add(row("Options", sound));
    panel->add(row("", note("Alerts use current readings from identified sensors. Unidentified and diagnostic "
                            "readings are excluded. Ostrel waits at least 10 minutes before repeating an alert.")));
    // The settings are read when the button is clicked, so the test uses the values of that
    // moment.
    QPushButton* test =
        actionButton("Send Test Notification", [&notifications, &settings] { notifications.sendTest(settings.value()); });
    panel->add(centred(test));

    // Disabling `triggers` disables the widgets inside it too, while Qt remembers a slider that
    // alertLimit disabled itself. A slider can thus be moved only when triggersEnabled and its own
    // checkbox are both on.
    panel->onRefresh([&context, &notifications, status, triggers, sound, test] {
        const NotificationPanelState state = notificationPanelState(context.value(), notifications.status());
        applyText(*status, state.status);
        triggers->setEnabled(state.triggersEnabled);
        sound->setEnabled(state.triggersEnabled);
        test->setEnabled(state.triggersEnabled);
    });
    return panel;
}

} // namespace ostrel
