/*
 * Tracks the one adopted monitor window and the short time between asking for a window and its
 * arrival. show() raises the tracked window or starts an opening; the anchor then calls attach(),
 * which adopts the window and puts a CloseWatcher on it. The watcher's report clears the tracking,
 * so the next show() opens a new window.
 */
#include "Kaltro/Monitor/MonitorWindowCoordinator.hpp"

#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/MainThread.hpp"

#include <QEvent>

namespace ostrel {

// Tells the coordinator that the window it watches is about to close.
class MonitorWindowCoordinator::CloseWatcher final : public QObject {
public:
    // The watched window is the parent, so Qt deletes the watcher with it.
    CloseWatcher(MonitorWindowCoordinator& owner, QWidget& watched) : QObject(&watched), owner_(owner) {
        watched.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) owner_.windowWillClose(static_cast<QWidget*>(watched));
        // False lets the close event go on to the window.
        return false;
    }

private:
    MonitorWindowCoordinator& owner_; // the shared coordinator lives until the process ends
};

MonitorWindowCoordinator& MonitorWindowCoordinator::shared() {
    static auto* coordinator = new MonitorWindowCoordinator;
    return *coordinator;
}

void MonitorWindowCoordinator::show(const std::function<void()>& open) {
    if (window_) {
        ui::bringForward(*window_);
        ui::activateApplication();
        return;
    }
    if (isOpening_) return;
    // Set before open(), because a window that reports during that call clears the flag through
    // attach().
    isOpening_ = true;
    if (open) open();
    // Never cancelled: it clears the flag even when a later request has set it again.
    ui::mainAsyncAfter(openingGuardSeconds, [] { shared().isOpening_ = false; });
}

void MonitorWindowCoordinator::attach(QWidget* window) {
    if (!window) return;
    if (window_ && window_ != window) {
        // Either window may be destroyed before the queued step runs; QPointer then reads null and
        // that part is skipped.
        QPointer<QWidget> second = window;
        QPointer<QWidget> tracked = window_;
        ui::mainAsync([second, tracked] {
            if (second) second->close();
            if (tracked) {
                ui::bringForward(*tracked);
                ui::activateApplication();
            }
        });
        return;
    }
    if (window_ == window) {
        isOpening_ = false;
        return;
    }
    // A window that was closed but not destroyed still has its old watcher, which would otherwise
    // report beside the new one.
    delete closeObserver_.data();
    window_ = window;
    isOpening_ = false;
    closeObserver_ = new CloseWatcher(*this, *window);
}

void MonitorWindowCoordinator::windowWillClose(QWidget* closing) {
    if (window_ != closing) return;
    // The watcher is left for the next attach() to delete, as this call comes from inside its
    // event filter.
    window_ = nullptr;
    isOpening_ = false;
}

MonitorWindowAnchor::MonitorWindowAnchor(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
}

bool MonitorWindowAnchor::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) {
        QWidget* host = window();
        // A parentless anchor is its own window and must not be adopted; a hidden one reports at
        // its next Show.
        if (host != this && isVisible()) MonitorWindowCoordinator::shared().attach(host);
    }
    return handled;
}

} // namespace ostrel
