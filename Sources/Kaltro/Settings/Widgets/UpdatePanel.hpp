#pragma once

// The Update tab: the three update settings and the buttons that drive the update service. The
// service does the work and publishes its state; `refresh()` shows that state and leaves an open
// menu alone.
//
// Main thread only.

#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace ostrel {

class SettingsPopup;

class UpdatePanel : public SettingsPanel {
public:
    explicit UpdatePanel(SettingsPanelContext& context, QWidget* parent = nullptr);

    // The width the Check Now button and the frequency menu share: its title's width at 13 points,
    // rounded up, plus 32.
    static int updateActionWidth(const QFont& font);

    QCheckBox* enableBox() const { return enable_; }
    SettingsPopup* frequencyPopup() const { return frequency_; }
    QPushButton* checkNowButton() const { return checkNow_; }
    QProgressBar* progress() const { return progress_; }
    QCheckBox* automaticDownloadsBox() const { return automaticDownloads_; }
    QLabel* message() const { return message_; }
    QPushButton* downloadButton() const { return download_; }
    QPushButton* installButton() const { return install_; }
    QPushButton* installFromFileButton() const { return installFromFile_; }

private:
    QCheckBox* enable_;
    SettingsPopup* frequency_;
    QPushButton* checkNow_;
    QProgressBar* progress_;
    QCheckBox* automaticDownloads_;
    QLabel* message_;
    QWidget* downloadRow_;
    QPushButton* download_;
    QWidget* installRow_;
    QPushButton* install_;
    QPushButton* installFromFile_;
};

} // namespace ostrel
