/*
 * Showing the widget installs the scene's action in the shared router and points the store at that
 * router, so the store's later open requests reach the scene.
 */
#include "Kaltro/App/SceneActionBridge.hpp"

#include "Kaltro/App/OstrelWindowRouter.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/StoreHandle.hpp"

#include <utility>

namespace ostrel {

SceneActionBridge::SceneActionBridge(MonitorStore& store, OpenWindow openWindow, QWidget* parent)
    : QWidget(parent), store_(weakStore(store)), openWindow_(std::move(openWindow)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
}

void SceneActionBridge::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    OstrelWindowRouter::shared().sceneOpen = openWindow_;
    // With the store already gone, only the router's action is set.
    if (auto store = store_.lock())
        store->openMainWindowAction = [] { OstrelWindowRouter::shared().open(OstrelWindowRouter::monitorIdentifier); };
}

} // namespace ostrel
