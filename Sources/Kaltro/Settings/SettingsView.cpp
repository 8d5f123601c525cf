#include "Kaltro/Settings/SettingsView.hpp"

#include "Kaltro/Core/MainThread.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Kaltro/Settings/SettingsWindowLayout.hpp"

#include <QEvent>

namespace ostrel {

SettingsWindowSize::SettingsWindowSize(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
}

void SettingsWindowSize::update(QSize target) {
    target_ = target;
    resizeWindow();
}

bool SettingsWindowSize::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Shown with the window that hosts it: it has entered that window.
    if (event->type() == QEvent::Show) resizeWindow();
    return handled;
}

void SettingsWindowSize::resizeWindow() {
    QPointer<SettingsWindowSize> view = this;
    ui::mainAsync([view] {
        if (!view) return;
        // The window it is in by then; a settings view not yet placed in one has none.
        QWidget* host = view->window();
        if (host == view || dynamic_cast<SettingsView*>(host)) return;
        SettingsWindowCoordinator::center(*host, view->target_, std::nullopt);
    });
}

SettingsView::SettingsView(MonitorStore& store, SettingsWindowLayout& layout, QWidget* parent)
    : QWidget(parent), store_(store), layout_(layout), size_(new SettingsWindowSize(this)) {
    setFixedSize(layout_.contentSize());
    size_->update(layout_.contentSize());
    // Told before the change: the new size is read on the next turn.
    layoutToken_ = layout_.observe([view = QPointer<SettingsView>(this)] {
        ui::mainAsync([view] {
            if (!view) return;
            view->setFixedSize(view->layout_.contentSize());
            view->size_->update(view->layout_.contentSize());
        });
    });
}

SettingsView::~SettingsView() { layout_.removeObserver(layoutToken_); }

} // namespace ostrel
