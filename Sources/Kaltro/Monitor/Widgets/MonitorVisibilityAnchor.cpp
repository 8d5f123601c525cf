/*
 * Tells a visibility object which top-level window its view sits in. The anchor filters the view's
 * events; on a watched one it calls feed(), which packs the window into a probe and attaches it,
 * then asks for a refresh. The probe answers visible and minimized questions on demand. When it is
 * observed it creates a WindowWatcher, which turns window events, native window signals and
 * application state changes into one callback until the returned token is released.
 */
#include "Kaltro/Monitor/Widgets/MonitorVisibilityAnchor.hpp"

#include "Kaltro/Monitor/MonitorWindowVisibility.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <memory>

namespace ostrel {

std::function<bool()>& applicationHiddenQuery() {
    static std::function<bool()> query = [] { return QGuiApplication::applicationState() == Qt::ApplicationHidden; };
    return query;
}

namespace {

bool watchedEvent(QEvent::Type type) {
    switch (type) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::Close:
    case QEvent::Expose:
    case QEvent::ParentChange: return true;
    default: return false;
    }
}

// The registration for one window: an event filter on it, its native window's signals once it has
// one, and the application's state. Deleting it ends all of them.
class WindowWatcher : public QObject {
public:
    WindowWatcher(QWidget* window, std::function<void()> changed) : window_(window), changed_(std::move(changed)) {
        window->installEventFilter(this);
        connectHandle();
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { changed_(); });
    }
    ~WindowWatcher() override {
        // window_ turns null by itself once the widget is destroyed, so a watcher may outlive its
        // window.
        if (window_) window_->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (watchedEvent(event->type())) {
            // A widget may have no native window before it is first shown, so the constructor's
            // attempt can find none and this one picks it up.
            if (event->type() == QEvent::Show) connectHandle();
            changed_();
        }
        return false;
    }

private:
    void connectHandle() {
        QWindow* handle = window_ ? window_->windowHandle() : nullptr;
        // Connecting the same handle twice would call changed_ twice for one change, and a window
        // can be shown many times.
        if (!handle || handle == handle_) return;
        handle_ = handle;
        connect(handle, &QWindow::visibleChanged, this, [this] { changed_(); });
        connect(handle, &QWindow::windowStateChanged, this, [this] { changed_(); });
    }

    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
    std::function<void()> changed_;
};

} // namespace

MonitorVisibilityAnchor::MonitorVisibilityAnchor(MonitorWindowVisibility& activity, QWidget* view)
    : QWidget(view), activity_(activity) {
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // An explicitly hidden child stays hidden when its parent is shown.
    hide();
    view->installEventFilter(this);
}

void MonitorVisibilityAnchor::feed() {
    QWidget* top = parentWidget() ? parentWidget()->window() : nullptr;
    // A view that is not in a window of its own yet has no window to watch.
    if (top == parentWidget() && !top->isWindow()) top = nullptr;
    MonitorWindowProbe probe;
    if (top) {
        // The lambdas may be called after the window is gone; the guarded pointer then makes both
        // answers false.
        QPointer<QWidget> window = top;
        probe.identity = top;
        probe.isVisible = [window] { return window && window->isVisible(); };
        probe.isMinimized = [window] {
            if (!window) return false;
            if (window->isMinimized()) return true;
            const QWindow* handle = window->windowHandle();
            return handle && handle->windowStates().testFlag(Qt::WindowMinimized);
        };
        probe.observe = [window](std::function<void()> changed) -> std::shared_ptr<void> {
            if (!window) return nullptr;
            auto* watcher = new WindowWatcher(window, std::move(changed));
            QPointer<WindowWatcher> guard = watcher;
            // The token holds no object and exists for its deleter, which shared_ptr runs even for
            // a null pointer. It tests false while the watcher lives, so don't use that to tell
            // whether watching is on.
            return std::shared_ptr<void>(nullptr, [guard](void*) { delete guard.data(); });
        };
    }
    activity_.attach(std::move(probe));
}

bool MonitorVisibilityAnchor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && watchedEvent(event->type())) {
        // Feeding comes first, so that the refresh is asked for with the current window attached.
        feed();
        // The view's own showing and hiding also counts for the window already watched.
        activity_.scheduleRefresh();
    }
    return false;
}

} // namespace ostrel
