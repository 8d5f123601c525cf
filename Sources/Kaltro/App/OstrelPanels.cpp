#include "Kaltro/App/OstrelPanels.hpp"

#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <utility>

namespace ostrel {
namespace {

// A window-modal dialog already shown on the window (a "sheet").
bool hasSheet(const QWidget& window) {
    for (QDialog* dialog : window.findChildren<QDialog*>())
        if (dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) return true;
    return false;
}

QWidget* usableKeyWindow(const QWidget* except) {
    QWidget* key = ui::keyWindow();
    if (!key || !key->isVisible() || key == except || hasSheet(*key)) return nullptr;
    return key;
}

} // namespace

std::map<std::string, std::unique_ptr<StandaloneAlert>>& OstrelPanels::registry() {
    static std::map<std::string, std::unique_ptr<StandaloneAlert>> alerts;
    return alerts;
}

const std::map<std::string, std::unique_ptr<StandaloneAlert>>& OstrelPanels::alerts() { return registry(); }

void OstrelPanels::error(std::string_view title, std::string_view message) {
    if (QWidget* key = usableKeyWindow(nullptr)) {
        // A sheet: its standard "OK" closes it; Qt deletes it then.
        auto* sheet =
            new QMessageBox(QMessageBox::Warning, localizedText(title), localizedText(title), QMessageBox::Ok, key);
        sheet->setInformativeText(localizedText(message));
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->open();
        return;
    }
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(localizedText(title));
    box->setText(localizedText(title));
    box->setInformativeText(localizedText(message));
    std::string id = update::makeUUID();
    auto alert = std::make_unique<StandaloneAlert>(id, std::move(box));
    StandaloneAlert& shown = *alert;
    registry()[id] = std::move(alert);
    shown.show();
}

void OstrelPanels::present(QFileDialog& panel, std::function<void(int response)> completion) {
    panel.setOption(QFileDialog::DontUseNativeDialog, true);
    QObject::connect(
        &panel, &QDialog::finished, &panel,
        [completion = std::move(completion)](int result) {
            if (completion) completion(result == QDialog::Accepted ? confirmed : cancelled);
        },
        Qt::SingleShotConnection);
    if (QWidget* key = usableKeyWindow(&panel)) {
        panel.setParent(key, panel.windowFlags() | Qt::Dialog);
        panel.setWindowModality(Qt::WindowModal);
        panel.open();
        return;
    }
    panel.setParent(nullptr, panel.windowFlags() | Qt::Dialog);
    panel.setWindowModality(Qt::NonModal);
    panel.show();
    ui::centreOnScreen(panel);
    panel.raise();
    panel.activateWindow();
}

StandaloneAlert::StandaloneAlert(std::string id, std::unique_ptr<QMessageBox> alert)
    : id_(std::move(id)), alert_(std::move(alert)) {}

StandaloneAlert::~StandaloneAlert() = default;

void StandaloneAlert::show() {
    alert_->addButton(localizedText("OK"), QMessageBox::AcceptRole);
    // Every way the box ends ("OK", Escape, the window manager's close button or Alt+F4) finishes the
    // dialog, and each ends the alert as "OK" does. The entry is removed on a later turn, so the
    // signal that got here has returned by then.
    QObject::connect(alert_.get(), &QDialog::finished, alert_.get(), [this] { dismiss(); });
    alert_->setWindowModality(Qt::NonModal);
    alert_->setModal(false);
    alert_->show(); // lays the box out at its final size
    ui::centreOnScreen(*alert_);
    alert_->raise();
    alert_->activateWindow();
}

void StandaloneAlert::dismiss() {
    alert_->hide();
    const std::string id = id_;
    // Ends this object once the click that got here has unwound.
    QTimer::singleShot(0, [id] { OstrelPanels::registry().erase(id); });
}

} // namespace ostrel
