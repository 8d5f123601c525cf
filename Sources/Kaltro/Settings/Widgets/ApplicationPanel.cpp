/*
 * Builds the application panel: login launch, run mode, update interval, shortcuts, logging,
 * sensor visibility and reset. Controls get closures or settings members to read and write rather
 * than a copy of the value. Depending on the setting, a change goes through context.edit, the
 * login service or the store. The refresh callback at the end fills in the login and shortcut
 * messages, which start out empty. The closures refer to the context and its services, so those
 * must outlive the panel.
 */
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Core/ShortcutRecorder.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsPanelModels.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace ostrel {
namespace {

// One shortcut: its checkbox over its recorder, which is disabled while the checkbox is off.
QWidget* shortcutColumn(SettingsPanel& panel, const std::string& title, bool OstrelSettings::*enabled,
                        std::optional<RecordedShortcut> OstrelSettings::*shortcut) {
    // The two member pointers select which shortcut the column edits, so the same code serves the
    // main window and the menu without knowing either field's name.
    SettingsPanelContext& context = panel.context();
    QCheckBox* box = check(panel, title, enabled);
    // The binding reads the settings on each call instead of holding the shortcut, so it can be
    // copied into the refresh callback below and still give the current value. An empty optional
    // is passed on as it is and stores "no shortcut".
    auto binding =
        ShortcutRecorder::Binding{[&context, shortcut] { return context.value().*shortcut; },
                                  [&context, shortcut](std::optional<RecordedShortcut> recorded) {
                                      context.edit([&](OstrelSettings& s) { s.*shortcut = std::move(recorded); });
                                  }};
    // The ShortcutRecorder here is a temporary that makes the button and is then gone. The refresh
    // callback makes another from the same binding to update that button, so what must last is the
    // binding, not the recorder.
    RecordButton* recorder = ShortcutRecorder(binding, context.value().*enabled).makeView();
    recorder->setFixedHeight(26);
    recorder->setMinimumWidth(150);
    panel.onRefresh([&context, recorder, binding, enabled] {
        // A recording in progress keeps its "Press shortcut…" title.
        if (!userIsWorking(*recorder)) ShortcutRecorder(binding, context.value().*enabled).updateView(*recorder);
    });
    return vstack({box, recorder}, 8);
}

} // namespace

SettingsPanel* makeApplicationPanel(SettingsPanelContext& context) {
    auto* panel = new SettingsPanel(context);
    MonitorStore& store = context.store;
    // A local reference, so closures that capture it by reference are bound to the service itself
    // and stay valid after this function returns.
    LoginSettingsService& login = context.services.login();

    // Login.
    QCheckBox* launch = check(
        *panel, "Automatically launch Ostrel", [&login] { return login.enabled(); },
        [&login](bool on) { login.setEnabled(on); });
    QLabel* loginNote = note("", true);
    panel->add(row("Login", vstack({launch, loginNote}, 6)));

    // Run mode.
    panel->add(
        row("Run Mode", radioGroup(
                            *panel, "Run Mode",
                            {{"normal", "Normal"}, {"background", "Background (only the menu bar icon will be visible)"}},
                            [&context] { return std::string(rawValue(context.value().runMode)); },
                            [&context](const std::string& id) {
                                // The radio group works with string ids, which must equal the raw
                                // values of AppRunMode. An id that matches no mode gives an empty
                                // result and leaves the setting as it was.
                                const auto mode = fromRawValue<AppRunMode>(id);
                                if (mode) context.edit([&](OstrelSettings& s) { s.runMode = *mode; });
                            })));

    // Sensor update interval: whole seconds with their tick labels.
    QSlider* interval = wholeSlider(
        *panel, "Sensor Update Interval", 1, 5, [&store] { return store.interval(); },
        [&store](double seconds) { store.setInterval(seconds); });
    interval->setTickPosition(QSlider::TicksBelow);
    interval->setTickInterval(1);
    auto* ticks = new QWidget;
    auto* tickRow = new QHBoxLayout(ticks);
    tickRow->setContentsMargins(0, 0, 0, 0);
    for (int second = 1; second <= 5; ++second) {
        // A stretch goes before every label but the first. Five labels thus get four equal gaps,
        // with "1s" at the left edge and "5s" at the right, under the ends of the slider.
        if (second > 1) tickRow->addStretch(1);
        auto* tick = new QLabel(QString::number(second) + QStringLiteral("s"));
        tick->setForegroundRole(QPalette::PlaceholderText);
        QFont small = tick->font();
        small.setPixelSize(10);
        tick->setFont(small);
        tickRow->addWidget(tick);
    }
    QWidget* intervalStack = vstack({interval, ticks}, 5);
    intervalStack->setToolTip(
        QString::fromStdString(localized("Choose how often Ostrel updates temperature and fan speed readings.")));
    panel->add(row("Sensor Update Interval", intervalStack));

    // Keyboard shortcuts, and the shortcut service's sentence under them.
    QWidget* shortcuts = hstack({shortcutColumn(*panel, "Show main window", &OstrelSettings::mainShortcutEnabled,
                                                &OstrelSettings::mainShortcut),
                                 shortcutColumn(*panel, "Show menu bar menu", &OstrelSettings::menuShortcutEnabled,
                                                &OstrelSettings::menuShortcut)},
                                22);
    // Top alignment keeps the two columns level. The cast is unchecked and relies on hstack
    // installing a QHBoxLayout.
    static_cast<QHBoxLayout*>(shortcuts->layout())->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    panel->add(row("Keyboard Shortcuts", shortcuts));
    QLabel* shortcutNote = note("", true);
    shortcutNote->setObjectName(QStringLiteral("ShortcutMessage"));
    // The message has a row of its own, kept in a variable so that the refresh can hide the whole
    // row and not just the text.
    QWidget* shortcutRow = row("", shortcutNote);
    panel->add(shortcutRow);

    panel->add(row("Support", check(*panel, "Diagnostic logging", &OstrelSettings::extraLogging)));
    panel->addDivider(5);

    // Sensors.
    QCheckBox* experimental = check(
        *panel, "Show TCMz, TCDX and Tp0A",
        [&context] { return context.value().showExperimentalThermal.value_or(context.value().showUnmapped); },
        [&context](bool on) { setExperimentalSensors(context.settings, on); });
    QCheckBox* others = check(
        *panel, "Show other experimental and unidentified sensors", [&store] { return store.showUnmapped(); },
        [&store](bool on) { store.setShowUnmapped(on); });
    panel->add(
        row("Sensors", vstack({experimental,
                               note("Only these three experimental sensors. Community labels; sensor locations are not "
                                    "confirmed."),
                               others, note("Additional sensors, excluding TCMz, TCDX and Tp0A.")},
                              7)));

    // The click just requests a reset of the app target through the context; no setting is changed
    // here.
    QPushButton* reset = actionButton(
        "Reset app to defaults\xE2\x80\xA6", [&context] { context.requestReset(ResetTarget::app); }, 230);
    QWidget* resetLine = centred(reset);
    resetLine->setContentsMargins(0, 10, 0, 0);
    panel->add(resetLine);

    // An empty message hides its label so that it takes no space. The login note is hidden alone,
    // because its row also holds the launch checkbox, while the shortcut message takes its row
    // with it.
    panel->onRefresh([&store, loginNote, shortcutNote, shortcutRow] {
        const ApplicationPanelState state = applicationPanelState(store);
        applyText(*loginNote, state.loginMessage);
        loginNote->setVisible(!state.loginMessage.empty());
        applyText(*shortcutNote, state.shortcutMessage);
        shortcutRow->setVisible(!state.shortcutMessage.empty());
    });
    return panel;
}

} // namespace ostrel
