/*
 * Takes wheel events meant for controls under `root` and sends them to an enclosing scroll area
 * instead. The constructor installs the object as an event filter on the application, so
 * eventFilter sees events for all widgets and must quickly let the unrelated ones pass.
 */
#include "Kaltro/Settings/Widgets/ScrollingWheel.hpp"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace ostrel {
namespace {

// A scroll area's viewport and its scroll bars scroll by themselves.
bool scrollsItself(const QWidget& widget) {
    if (qobject_cast<const QScrollBar*>(&widget) || qobject_cast<const QAbstractScrollArea*>(&widget)) return true;
    const auto* area = qobject_cast<const QAbstractScrollArea*>(widget.parentWidget());
    return area && area->viewport() == &widget;
}

} // namespace

ScrollingWheel::ScrollingWheel(QWidget& root) : QObject(&root), root_(root) {
    QCoreApplication::instance()->installEventFilter(this);
}

bool ScrollingWheel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // isAncestorOf is false for widgets in another window, so the open list of a combo box still
    // scrolls normally. The scrollsItself test also lets through the event sent below, which comes
    // back through this filter; without it the filter would redirect its own events.
    if (!root_.isAncestorOf(widget) || scrollsItself(*widget)) return false;
    const auto* wheel = static_cast<const QWheelEvent*>(event);
    for (QWidget* outer = widget->parentWidget(); outer && outer != &root_; outer = outer->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(outer);
        if (!area) continue;
        QWidget* viewport = area->viewport();
        QWheelEvent scroll(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(), wheel->pixelDelta(),
                           wheel->angleDelta(), wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                           wheel->source());
        QCoreApplication::sendEvent(viewport, &scroll);
        // Accepted when it scrolled; at its end the next area out takes it.
        if (scroll.isAccepted()) break;
    }
    // The original event is swallowed even when no area scrolled, so the control never gets it.
    return true;
}

} // namespace ostrel
