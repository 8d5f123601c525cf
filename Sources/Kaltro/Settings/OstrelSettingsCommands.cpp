/*
 * Builds the menu action that opens the shared settings window.
 */
#include "Kaltro/Settings/OstrelSettingsCommands.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"

#include <QAction>

namespace ostrel {

QAction* OstrelSettingsCommands::make(MonitorStore& store, QObject* parent) {
    auto* action = new QAction(QString::fromStdString(localized("Settings\xE2\x80\xA6")), parent);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // Otherwise Qt may move the action into the macOS application menu because of its text.
    action->setMenuRole(QAction::NoRole);
    // Captured by reference: the store must outlive the action.
    QObject::connect(action, &QAction::triggered, action, [&store] { SettingsWindowCoordinator::shared().show(store); });
    return action;
}

} // namespace ostrel
