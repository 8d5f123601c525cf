#include "Kaltro/Monitor/Widgets/HistoryCard.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Monitor/Widgets/HistoryChart.hpp"
#include "Kaltro/Monitor/Widgets/HistoryColors.hpp"
#include "Platform/Appearance/Appearance.hpp"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

constexpr int sheetWidth = 680;
constexpr int sheetPadding = 20;
constexpr int sheetSpacing = 16;

// The sheet in the appearance's colours. Qt's own palette stays light on a dark desktop here, so the
// dark look is set on the sheet, as the monitor's content sets it on itself.
void applyLook(QDialog& sheet, bool dark) {
    QPalette palette = QApplication::palette();
    if (dark) {
        const QColor text = HistoryColors::primaryText(true);
        palette.setColor(QPalette::Window, HistoryColors::sheetBackground);
        palette.setColor(QPalette::WindowText, text);
        palette.setColor(QPalette::ButtonText, text);
        palette.setColor(QPalette::Button, HistoryColors::sheetButton);
    }
    sheet.setPalette(palette);
}

} // namespace

QWidget* makeHistoryCard(MonitorStore& store, HistoryLook look, QWidget* parent) {
    return new HistoryChart(store, look, platform::Appearance::system(), Clock::system(), parent);
}

QDialog* openHistorySheet(QWidget* window, MonitorStore& store, HistoryLook look, std::function<void()> onClose) {
    return openHistorySheet(window, store, look, std::move(onClose), platform::Appearance::system(), Clock::system());
}

QDialog* openHistorySheet(QWidget* window, MonitorStore& store, HistoryLook look, std::function<void()> onClose,
                          platform::Appearance& appearance, const Clock& clock) {
    auto* sheet = new QDialog(window);
    sheet->setObjectName(QStringLiteral("HistorySheet"));
    // A window manager gives a dialog a title bar; without a title it would show the program's name.
    if (window) sheet->setWindowTitle(window->windowTitle());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(sheetWidth);

    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(sheetPadding, sheetPadding, sheetPadding, sheetPadding);
    layout->setSpacing(sheetSpacing);
    layout->addWidget(new HistoryChart(store, look, appearance, clock, sheet));

    auto* buttons = new QHBoxLayout;
    auto* exportButton = new QPushButton(QString::fromStdString(localized("Export\xE2\x80\xA6")), sheet);
    // Only "Done" answers Return, whichever button has the focus.
    exportButton->setAutoDefault(false);
    QObject::connect(exportButton, &QPushButton::clicked, sheet, [&store] { store.exportReadings(); });
    auto* done = new QPushButton(QString::fromStdString(localized("Done")), sheet);
    done->setDefault(true);
    QObject::connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    buttons->addWidget(exportButton);
    buttons->addStretch(1);
    buttons->addWidget(done);
    layout->addLayout(buttons);

    applyLook(*sheet, appearance.current().darkAppearance);
    const platform::Appearance::Token token =
        appearance.addObserver([guard = QPointer<QDialog>(sheet)](const platform::AppearanceSettings& settings) {
            if (guard) applyLook(*guard, settings.darkAppearance);
        });
    QObject::connect(sheet, &QObject::destroyed, [&appearance, token] { appearance.removeObserver(token); });

    // Done, Escape (reject) and a close from outside all end here.
    QObject::connect(sheet, &QDialog::finished, sheet, [onClose = std::move(onClose)] {
        if (onClose) onClose();
    });
    sheet->open();
    return sheet;
}

} // namespace ostrel
