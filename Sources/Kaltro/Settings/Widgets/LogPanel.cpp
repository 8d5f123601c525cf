/*
 * Builds the logging panel: the switch, the folder, the frequency, what to include, the status and
 * two actions. Controls write to the settings or call the log service or the store. Labels that
 * depend on the service start empty and are filled by the refresh callback at the end, from one
 * LogPanelState made of the settings, the log's status and its file. The context and its services
 * must outlive the panel.
 */
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Settings/SettingsPanelModels.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

namespace ostrel {

SettingsPanel* makeLogPanel(SettingsPanelContext& context) {
    auto* panel = new SettingsPanel(context);
    TelemetryLogService& log = context.services.log();
    MonitorStore& store = context.store;

    QCheckBox* logging = check(*panel, "Save readings to CSV", &OstrelSettings::logEnabled);
    panel->add(row("Logging", logging));

    // The folder: its name, the chooser, and the full path under them.
    auto* folderName = new QLabel;
    folderName->setTextFormat(Qt::PlainText);
    folderName->setForegroundRole(QPalette::PlaceholderText);
    folderName->setObjectName(QStringLiteral("LogFolderName"));
    // With the Ignored policy the name's length does not count towards the width, so a long folder
    // name cannot widen the panel. The stretch set below then gives the label the room left by the
    // button; without it the name could shrink to nothing.
    folderName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    SettingsStore& settings = context.settings;
    QPushButton* choose = actionButton("Choose Folder\xE2\x80\xA6", [&log, &settings] { log.chooseDirectory(settings); });
    QWidget* folderLine = hstack({folderName, choose}, 8);
    static_cast<QBoxLayout*>(folderLine->layout())->setStretch(0, 1);
    QLabel* folderPath = note("", true);
    folderPath->setObjectName(QStringLiteral("LogFolderPath"));
    panel->add(row("Save To", vstack({folderLine, folderPath}, 8)));

    // Whole seconds from 1 to 60. The text beside the slider is not set here but comes from the
    // panel state on refresh, so it shows the stored value.
    QSlider* frequency = wholeSlider(
        *panel, "Log Frequency", 1, 60, [&context] { return context.value().logInterval; },
        [&context](double seconds) { context.edit([&](OstrelSettings& s) { s.logInterval = seconds; }); });
    auto* seconds = new QLabel;
    // The fixed width keeps the slider's length steady while the number changes; the slider takes
    // the rest of the line through its stretch.
    seconds->setFixedWidth(65);
    seconds->setAlignment(Qt::AlignCenter);
    ostrelMonospacedDigit(*seconds);
    QWidget* frequencyLine = hstack({frequency, seconds}, 8);
    static_cast<QBoxLayout*>(frequencyLine->layout())->setStretch(0, 1);
    panel->add(row("Frequency", frequencyLine));

    panel->add(row("Include", vstack({check(*panel, "Temperatures", &OstrelSettings::logTemperatures),
                                      check(*panel, "Fan RPM", &OstrelSettings::logFanRPM)},
                                     12)));
    panel->addDivider(0);
    QLabel* status = note("", true);
    status->setObjectName(QStringLiteral("LogStatus"));
    panel->add(row("Status", status));
    panel->add(row("", note("Logs include reading times and sensor names. Unavailable readings are left blank. A new "
                            "file starts at 10 MB; previous files are kept.")));

    const SettingsViewEnvironment& environment = context.environment;
    QPushButton* show = actionButton("Show Log File", [&log, &environment] {
        // The file is asked for again at the click, as it may have changed since the button was
        // last enabled. Without a file nothing happens, and the optional is not dereferenced.
        if (log.fileURL()) environment.reveal(*log.fileURL());
    });
    QPushButton* exportButton = actionButton("Export Snapshot\xE2\x80\xA6", [&store] { store.exportReadings(); });
    panel->add(centred(hstack({show, exportButton}, 8)));

    // The callback captures the widgets by pointer, as the local variables are gone when it runs,
    // and the context and log by reference, so it reads their current values.
    panel->onRefresh([&context, &log, logging, folderName, folderPath, seconds, status, show] {
        const LogPanelState state = logPanelState(context.value(), log.status(), log.fileURL());
        logging->setEnabled(state.loggingEnabled);
        applyText(*folderName, state.folderName);
        // Without a path the label is cleared and then hidden, so no old path is left and no empty
        // line remains under the folder name.
        applyText(*folderPath, state.folderPath.value_or(""));
        folderPath->setVisible(state.folderPath.has_value());
        applyText(*seconds, state.frequency);
        applyText(*status, state.status);
        show->setEnabled(state.canShowFile);
    });
    return panel;
}

} // namespace ostrel
