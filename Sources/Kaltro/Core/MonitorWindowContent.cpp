/*
 * Builds the widget tree of a monitor window and hands it back without a parent, so the caller
 * must give it an owner. The view alone sits in the grid; the anchor and background are plain
 * children.
 */
#include "Kaltro/Core/MonitorWindowContent.hpp"

#include "Kaltro/Core/OstrelWindowRouter.hpp"
#include "Kaltro/Monitor/MonitorView.hpp"
#include "Kaltro/Monitor/MonitorWindowCoordinator.hpp"

#include <QGridLayout>

namespace ostrel {

QWidget* makeMonitorWindowContent(MonitorStore& store, QWidget* background) {
    auto* content = new QWidget;
    auto* layout = new QGridLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new MonitorView(store);
    view->setMinimumSize(OstrelWindowRouter::minimumWidth, OstrelWindowRouter::minimumHeight);
    layout->addWidget(view, 0, 0, Qt::AlignCenter);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Behind the view, outside the layout: they take no room and draw nothing.
    new MonitorWindowAnchor(content);
    if (background) background->setParent(content);
    // A child added later stacks above its earlier siblings, so without this the background could
    // cover the view.
    view->raise();
    return content;
}

} // namespace ostrel
