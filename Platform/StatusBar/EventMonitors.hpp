#pragma once

// Watching the user's clicks and key presses on the application's behalf, for closing a floating
// panel when the user turns elsewhere.
//
// A local monitor sees mouse and key presses sent to this application before they reach their
// target, and may swallow them (an application-wide event filter). A global monitor hears of clicks
// in other applications; a desktop tells an application only that its windows lost the focus, so
// that is what a global monitor receives, as a left mouse-down without a window.
//
// Some hosts of the status item (a tray icon) see a click on the item only after the application
// lost the focus to the host. Such a host asks for focus losses to be held back briefly
// (`holdFocusLosses`) and, when its click comes, turns the held loss into a click on the item's
// button (`deliverButtonClick`), which is what the user did.
//
// Main thread only.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QWindow;

namespace ostrel::platform {

// The raw values are the bit positions of the event masks below.
enum class EventType : int { leftMouseDown = 1, rightMouseDown = 3, keyDown = 10 };

using EventMask = std::uint64_t;
constexpr EventMask eventMask(EventType type) { return EventMask{1} << static_cast<int>(type); }

// Hardware key codes of the keys that matter here.
inline constexpr std::uint16_t kVKEscape = 53;
inline constexpr std::uint16_t kVKUnknown = 0xFFFF;

struct MonitoredEvent {
    EventType type = EventType::leftMouseDown;
    std::uint16_t keyCode = kVKUnknown; // key-down only
    QWindow* window = nullptr;          // the window the event was sent to; none for a tray click

    bool operator==(const MonitoredEvent&) const = default;
};

class EventMonitors {
public:
    // Returns the event to let it go on, or nothing to swallow it.
    using LocalHandler = std::function<std::optional<MonitoredEvent>(const MonitoredEvent&)>;
    using GlobalHandler = std::function<void(const MonitoredEvent&)>;
    using Token = std::uint64_t;

    // `watchQt` false: nothing is taken from Qt, events come only through deliverLocal/deliverGlobal
    // (tests, and applications without a display).
    explicit EventMonitors(bool watchQt = true);
    ~EventMonitors();
    EventMonitors(const EventMonitors&) = delete;
    EventMonitors& operator=(const EventMonitors&) = delete;

    // Nothing when the monitor cannot be installed (no application object to watch).
    std::optional<Token> addLocalMonitor(EventMask mask, LocalHandler handler);
    std::optional<Token> addGlobalMonitor(EventMask mask, GlobalHandler handler);
    void removeMonitor(Token token);

    // Runs the local monitors in the order they were added; false when one swallowed the event.
    bool deliverLocal(const MonitoredEvent& event);
    void deliverGlobal(const MonitoredEvent& event);

    // The application lost the focus to another application: a global left mouse-down, at once or
    // after the hold.
    void focusLost();
    void holdFocusLosses(std::chrono::milliseconds hold);
    // A click on the status button that the host saw: a held focus loss is dropped, the click goes
    // through the local monitors as one on the button's window, and `action` runs unless a monitor
    // swallowed it.
    void deliverButtonClick(QWindow* buttonWindow, const std::function<void()>& action);

private:
    struct Monitor {
        EventMask mask;
        LocalHandler local;
        GlobalHandler global;
    };
    class QtWatcher;

    std::optional<Token> add(Monitor monitor);
    // The monitors asked about `event`, in the order they were added.
    std::vector<Token> interested(const MonitoredEvent& event, bool local) const;

    bool watchQt_;
    Token nextToken_ = 1;
    std::map<Token, Monitor> monitors_;
    std::chrono::milliseconds hold_{0};
    std::unique_ptr<QTimer> heldLoss_;
    std::unique_ptr<QtWatcher> watcher_;
};

} // namespace ostrel::platform
