/*
 * Keeps one activation policy for the process and mirrors it onto each ordinary window as a Qt
 * property plus X11 window-manager states. An application-wide event filter, created on first use,
 * supplies what Qt does not report centrally: windows being shown and the window activated last.
 * Setting the policy walks the window list, while activation starts from the remembered window and
 * falls back to that list. Opening by identifier and the scene flag are plain process-wide state
 * that other code sets and reads here.
 */
#include "Kaltro/Core/AppWindows.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstring>

namespace ostrel::ui {
namespace {

constexpr const char* skipProperty = "ostrelSkipTaskbar";

// Interning waits for the server's reply, so each call costs a round trip. The reply is allocated
// by xcb and has to be freed here; a failed request yields XCB_ATOM_NONE, which the caller treats
// as a reason to stop.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    xcb_atom_t result = reply->atom;
    std::free(reply);
    return result;
}

// Sets or clears _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER on an X11 window: as a
// property before it is mapped (Qt keeps states it does not manage when it maps the window) and as a
// request to the window manager once it is.
void applyX11States(QWidget& window, bool skip) {
    // On other platforms, or before Qt has created the platform window, there is no X11 window to
    // change. This test must come before winId(), which would create a native window as a side
    // effect.
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !window.windowHandle()) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t taskbar = atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t pager = atom(connection, "_NET_WM_STATE_SKIP_PAGER");
    if (state == XCB_ATOM_NONE || taskbar == XCB_ATOM_NONE || pager == XCB_ATOM_NONE) return;

    // An unexposed window gets its property rewritten and then also the message below; an exposed
    // one gets only the message, because the window manager owns the property of a mapped window.
    if (!window.windowHandle()->isExposed()) {
        std::vector<xcb_atom_t> atoms;
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024),
                                   nullptr);
        if (reply) {
            const auto* begin = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            // The length comes in bytes: 8 bytes are two 4-byte atoms.
            const int count = xcb_get_property_value_length(reply) / static_cast<int>(sizeof(xcb_atom_t));
            // Both skip atoms are dropped before they may be added again, so repeated calls leave
            // no duplicates and unrelated states survive. A list of one other state plus taskbar
            // becomes that state, taskbar and pager when skipping, and that state alone when not.
            for (int i = 0; i < count; ++i)
                if (begin[i] != taskbar && begin[i] != pager) atoms.push_back(begin[i]);
            std::free(reply);
        }
        if (skip) {
            atoms.push_back(taskbar);
            atoms.push_back(pager);
        }
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
    }

    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = state;
    event.data.data32[0] = skip ? 1 : 0; // add : remove
    event.data.data32[1] = taskbar;
    event.data.data32[2] = pager;
    event.data.data32[3] = 1; // a normal application
    // The message names the window but is sent to the root window, where the window manager
    // listens for state requests through the substructure masks.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // xcb buffers requests, so without the flush the change could wait until something else is
    // sent.
    xcb_flush(connection);
}

bool isOrdinaryWindow(const QWidget& widget) {
    const Qt::WindowType type = widget.windowType();
    return widget.isWindow() && type != Qt::Popup && type != Qt::ToolTip && type != Qt::Desktop &&
           type != Qt::SplashScreen;
}

void applyPolicy(QWidget& window, ActivationPolicy policy) {
    const bool skip = policy == ActivationPolicy::accessory;
    // The property records what was last asked for. Unset, it reads as false, so under the regular
    // policy a window that never skipped causes no X11 traffic.
    if (window.property(skipProperty).toBool() == skip) return;
    window.setProperty(skipProperty, skip);
    applyX11States(window, skip);
}

// Follows the windows of the application: gives windows being shown the current policy's states and
// remembers the window activated last.
class WindowTracker final : public QObject {
public:
    ActivationPolicy policy = ActivationPolicy::regular;
    // Becomes null by itself when the window is destroyed, so it can be kept without watching for
    // deletion.
    QPointer<QWidget> front;

    static WindowTracker& shared() {
        // Needs the QApplication to exist at the first call. The tracker is never deleted, and
        // activations before that call are not remembered.
        static auto* tracker = [] {
            auto* created = new WindowTracker;
            qApp->installEventFilter(created);
            return created;
        }();
        return *tracker;
    }

protected:
    // Sees the events of every object in the application, hence the cheap type test first. It
    // returns false on all paths, so it observes events without swallowing them.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::WindowActivate) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !isOrdinaryWindow(*widget)) return false;
        if (event->type() == QEvent::WindowActivate) {
            front = widget;
        } else if (policy == ActivationPolicy::accessory || widget->property(skipProperty).toBool()) {
            applyPolicy(*widget, policy);
        }
        return false;
    }
};

} // namespace

void setActivationPolicy(ActivationPolicy policy) {
    WindowTracker& tracker = WindowTracker::shared();
    // Stored before the loop so that windows shown from now on are given the new policy by the
    // event filter.
    tracker.policy = policy;
    for (QWidget* window : applicationWindows())
        if (isOrdinaryWindow(*window)) applyPolicy(*window, policy);
}

ActivationPolicy activationPolicy() { return WindowTracker::shared().policy; }

bool skipsTaskbar(const QWidget& window) { return window.property(skipProperty).toBool(); }

void activateApplication() {
    // A window that takes no focus (the status strip) cannot be made active: asked to, Qt only warns.
    const auto activatable = [](const QWidget& window) {
        return window.isVisible() && !(window.windowFlags() & Qt::WindowDoesNotAcceptFocus);
    };
    QWidget* front = WindowTracker::shared().front;
    if (!front || !activatable(*front)) {
        // The fallback replaces only this local pointer; the tracker's own changes when the chosen
        // window really receives its activation event.
        front = nullptr;
        for (QWidget* window : applicationWindows()) {
            if (isOrdinaryWindow(*window) && activatable(*window)) {
                front = window;
                break;
            }
        }
    }
    if (!front) return;
    front->raise();
    front->activateWindow();
}

QWidget* keyWindow() { return QApplication::activeWindow(); }

std::vector<QWidget*> applicationWindows() {
    // Qt keeps its platform windows in creation order but its widgets in no order: order the widgets
    // by their platform windows, those never shown last.
    std::vector<QWidget*> listed;
    std::vector<QWidget*> unshown;
    const QWidgetList widgets = QApplication::topLevelWidgets();
    // Walking the platform windows on the outside is what gives the result its order; swapping the
    // two loops would return the widgets' arbitrary order.
    for (QWindow* handle : QGuiApplication::allWindows()) {
        for (QWidget* widget : widgets)
            if (widget->windowHandle() == handle) listed.push_back(widget);
    }
    for (QWidget* widget : widgets)
        if (!widget->windowHandle()) unshown.push_back(widget);
    listed.insert(listed.end(), unshown.begin(), unshown.end());
    std::vector<QWidget*> windows;
    // Popups, tool tips, splash screens and desktop widgets fail the ordinary test, so they appear
    // only while visible.
    for (QWidget* widget : listed)
        if (widget->isWindow() && (isOrdinaryWindow(*widget) || widget->isVisible())) windows.push_back(widget);
    return windows;
}

QString windowClassName(const QWidget& window) {
    // The class's own name, without its namespace.
    const QString qualified = QString::fromLatin1(window.metaObject()->className());
    // "ostrel::ui::Panel" gives "Panel": the last separator is found and its two characters are
    // skipped.
    const qsizetype separator = qualified.lastIndexOf(QLatin1String("::"));
    return separator < 0 ? qualified : qualified.mid(separator + 2);
}

void centreOnScreen(QWidget& window) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame includes the title bar and borders, and move() also positions the frame, so no
    // correction for decorations is needed.
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

void bringForward(QWidget& window) {
    // Clears just the minimized bit, so a window that was maximized or full screen comes back in
    // that state.
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    if (!window.isVisible()) window.show();
    window.raise();
    window.activateWindow();
}

namespace {
std::function<void(const std::string& id)>& windowOpener() {
    // Constructed on first use, so setting the opener does not depend on the initialization order
    // of other files.
    static std::function<void(const std::string& id)> opener;
    return opener;
}
bool scene = false;
} // namespace

// Replaces any earlier opener; passing an empty function makes openWindow do nothing again.
void setWindowOpener(std::function<void(const std::string& id)> opener) { windowOpener() = std::move(opener); }

void openWindow(const std::string& id) {
    if (windowOpener()) windowOpener()(id);
}

void setScenePath(bool value) { scene = value; }
bool scenePath() { return scene; }

} // namespace ostrel::ui
