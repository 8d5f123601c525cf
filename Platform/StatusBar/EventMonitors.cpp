#include "Platform/StatusBar/EventMonitors.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <vector>

namespace ostrel::platform {

namespace {

// An XEmbed tray shows the tray icon in a window of this application: a press there is a press on
// the status button, which has no window of its own.
QWindow* buttonOrWindow(QWindow* window) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return window;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowHandle() == window && widget->inherits("QSystemTrayIconSys")) return nullptr;
    return window;
}

} // namespace

// Watches the application: presses on its windows for the local monitors, the loss of its focus for
// the global ones. Events are taken where they reach a window, before Qt hands them to a widget, so
// each press is seen once and a swallowed one reaches no widget.
class EventMonitors::QtWatcher final : public QObject {
public:
    explicit QtWatcher(EventMonitors& owner) : owner_(owner) {
        QGuiApplication* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        app->installEventFilter(this);
        wasActive_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
        QObject::connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            bool active = state == Qt::ApplicationActive;
            if (wasActive_ && !active) owner_.focusLost();
            wasActive_ = active;
        });
    }

    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (!receiver->isWindowType()) return false;
        auto* window = static_cast<QWindow*>(receiver);
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto button = static_cast<QMouseEvent*>(event)->button();
            window = buttonOrWindow(window);
            if (button == Qt::LeftButton) return !owner_.deliverLocal({EventType::leftMouseDown, kVKUnknown, window});
            if (button == Qt::RightButton) return !owner_.deliverLocal({EventType::rightMouseDown, kVKUnknown, window});
            return false;
        }
        case QEvent::KeyPress: {
            auto key = static_cast<QKeyEvent*>(event)->key();
            std::uint16_t code = key == Qt::Key_Escape ? kVKEscape : kVKUnknown;
            return !owner_.deliverLocal({EventType::keyDown, code, window});
        }
        default: return false;
        }
    }

private:
    EventMonitors& owner_;
    bool wasActive_ = false;
};

EventMonitors::EventMonitors(bool watchQt) : watchQt_(watchQt) {}

EventMonitors::~EventMonitors() = default;

std::optional<EventMonitors::Token> EventMonitors::add(Monitor monitor) {
    if (watchQt_ && !watcher_) {
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
        watcher_ = std::make_unique<QtWatcher>(*this);
    }
    Token token = nextToken_++;
    monitors_.emplace(token, std::move(monitor));
    return token;
}

std::optional<EventMonitors::Token> EventMonitors::addLocalMonitor(EventMask mask, LocalHandler handler) {
    return add({mask, std::move(handler), nullptr});
}

std::optional<EventMonitors::Token> EventMonitors::addGlobalMonitor(EventMask mask, GlobalHandler handler) {
    return add({mask, nullptr, std::move(handler)});
}

std::vector<EventMonitors::Token> EventMonitors::interested(const MonitoredEvent& event, bool local) const {
    std::vector<Token> tokens;
    for (const auto& [token, monitor] : monitors_)
        if ((local ? bool(monitor.local) : bool(monitor.global)) && (monitor.mask & eventMask(event.type)))
            tokens.push_back(token);
    return tokens;
}

void EventMonitors::removeMonitor(Token token) { monitors_.erase(token); }

bool EventMonitors::deliverLocal(const MonitoredEvent& event) {
    // A handler may add or remove monitors; each one still installed is asked once.
    for (Token token : interested(event, true)) {
        auto it = monitors_.find(token);
        if (it == monitors_.end()) continue;
        LocalHandler handler = it->second.local;
        if (!handler(event)) return false;
    }
    return true;
}

void EventMonitors::deliverGlobal(const MonitoredEvent& event) {
    for (Token token : interested(event, false)) {
        auto it = monitors_.find(token);
        if (it == monitors_.end()) continue;
        GlobalHandler handler = it->second.global;
        handler(event);
    }
}

void EventMonitors::focusLost() {
    MonitoredEvent click{EventType::leftMouseDown, kVKUnknown, nullptr};
    if (hold_.count() <= 0) {
        deliverGlobal(click);
        return;
    }
    if (!heldLoss_) {
        heldLoss_ = std::make_unique<QTimer>();
        heldLoss_->setSingleShot(true);
        QObject::connect(heldLoss_.get(), &QTimer::timeout, [this, click] { deliverGlobal(click); });
    }
    heldLoss_->start(hold_);
}

void EventMonitors::holdFocusLosses(std::chrono::milliseconds hold) { hold_ = hold; }

void EventMonitors::deliverButtonClick(QWindow* buttonWindow, const std::function<void()>& action) {
    if (heldLoss_) heldLoss_->stop();
    if (deliverLocal({EventType::leftMouseDown, kVKUnknown, buttonWindow}) && action) action();
}

} // namespace ostrel::platform
