/*
 * Lays out the update tab and connects it to the settings and the update service. Input goes out
 * through two checkboxes and a pop-up that edit the settings, and through buttons that call the
 * service. State comes back through a refresher that derives one `UpdatePanelState` from both and
 * sets what is enabled, visible and written in the message.
 */
#include "Kaltro/Settings/Widgets/UpdatePanel.hpp"

#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/UpdatePanelState.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"

#include <QCheckBox>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>

namespace ostrel {

namespace {
// A control of fixed width at the start of a row's content.
QWidget* leading(QWidget* control) {
    // The empty expanding widget takes up the spare width, so the control stays at the start at
    // its own size.
    auto* stretch = new QWidget;
    stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return hstack({control, stretch}, 0);
}

// A row with an empty title holding one button.
QWidget* buttonRow(QPushButton* button) { return row("", leading(button)); }
} // namespace

SettingsPanel* makeUpdatePanel(SettingsPanelContext& context) { return new UpdatePanel(context); }

int UpdatePanel::updateActionWidth(const QFont& font) {
    // Measured on a copy at 13 points, whatever size the given font has. A title 61.2 wide gives
    // 62 + 32 = 94.
    QFont measured = font;
    measured.setPointSizeF(13);
    return static_cast<int>(std::ceil(QFontMetricsF(measured).horizontalAdvance(localizedText("Check Now")))) + 32;
}

UpdatePanel::UpdatePanel(SettingsPanelContext& context, QWidget* parent) : SettingsPanel(context, parent) {
    UpdateSettingsService& updates = context.services.update();
    SettingsStore& settings = context.settings;
    const int width = updateActionWidth(font());

    enable_ = check(*this, "Enable", &OstrelSettings::updatesEnabled);
    add(row("Check for Updates", enable_));

    frequency_ = popup(*this, "Frequency",
                       {[&settings] { return settings.value().updateFrequency; },
                        [&context](const std::string& frequency) {
                            context.edit([&](OstrelSettings& value) { value.updateFrequency = frequency; });
                        }},
                       [] { return UpdatePanelState::frequencyChoices(); });
    // The fixed size overrides the expanding width policy that the pop-up sets for itself, keeping
    // it aligned with the button below.
    frequency_->setFixedSize(width, 24);
    add(row("Frequency", leading(frequency_)));

    checkNow_ = new QPushButton(localizedText("Check Now"));
    checkNow_->setFixedWidth(width);
    progress_ = new QProgressBar;
    // An empty range turns the bar into a busy indicator, so no progress value is ever set.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(16, 16);
    auto* stretch = new QWidget;
    stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With the panel as the connection's context object, the handler is disconnected when the
    // panel is destroyed.
    connect(checkNow_, &QPushButton::clicked, this, [&updates] { updates.check(false); });
    add(row("", hstack({checkNow_, progress_, stretch}, 8)));

    addDivider(3);

    automaticDownloads_ = check(*this, "Automatically download new updates", &OstrelSettings::automaticDownloads);
    add(row("Options", automaticDownloads_));

    // Starts empty and is filled by the refresher; verbatim, because the state's text is shown as
    // it comes.
    message_ = note("", true);
    add(row("", message_));

    download_ = new QPushButton(localizedText("Download Update"));
    connect(download_, &QPushButton::clicked, this, [&updates] { updates.download(false); });
    // The row is kept as well as the button, so that hiding it removes the whole line from the
    // stack and not just the button.
    downloadRow_ = buttonRow(download_);
    add(downloadRow_);
    install_ = new QPushButton(localizedText("Install Update\xE2\x80\xA6"));
    connect(install_, &QPushButton::clicked, this, [&updates] { updates.installDownloaded(); });
    installRow_ = buttonRow(install_);
    add(installRow_);
    installFromFile_ = new QPushButton(localizedText("Install from File\xE2\x80\xA6"));
    connect(installFromFile_, &QPushButton::clicked, this, [&updates] { updates.chooseLocalUpdate(); });
    add(buttonRow(installFromFile_));

    // Must stay after the creation of every control it touches: `onRefresh` runs the function
    // immediately, and the member pointers have no initial values. The checkboxes and the pop-up
    // registered their own refreshers for their values, so this one sets only their enabled state.
    onRefresh([this, &settings, &updates] {
        // All controls are set from this one snapshot, so they agree with each other within a
        // refresh.
        const UpdatePanelState state = UpdatePanelState::make(settings.value(), UpdateServiceState::of(updates));
        enable_->setEnabled(state.enableEnabled);
        frequency_->setEnabled(state.frequencyEnabled);
        checkNow_->setEnabled(state.checkNowEnabled);
        progress_->setVisible(state.progressShown);
        automaticDownloads_->setEnabled(state.automaticDownloadsEnabled);
        applyText(*message_, state.message);
        downloadRow_->setVisible(state.downloadShown);
        download_->setEnabled(state.downloadEnabled);
        installRow_->setVisible(state.installShown);
        install_->setEnabled(state.installEnabled);
        installFromFile_->setEnabled(state.installFromFileEnabled);
    });
}

} // namespace ostrel
