#pragma once

// System-wide keyboard shortcuts ("hot keys") and the application-local key-press monitor.
//
// The system back end grabs each hot key with X11 on the root window of Qt's xcb connection, once
// plainly and once with each of CapsLock, NumLock and both, so that those locks do not disable it.
// X answers a combination that another client grabbed first with BadAccess, so a taken key is known
// at once. Presses arrive through a native event filter of Qt's connection, on the main thread.
// Requests are checked one by one, so an X error only fails the call that caused it.
//
// Without an X11 display (offscreen, a Wayland session without XWayland) the handler cannot be
// installed.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel::platform {

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus eventNotHandledErr = -9874;
inline constexpr OSStatus eventHotKeyExistsErr = -9878;
inline constexpr OSStatus eventHotKeyInvalidErr = -9879;
inline constexpr OSStatus eventInternalErr = -10008;

// The four-character code of `text`, as in 'OSTL'.
constexpr std::uint32_t fourCharCode(const char (&text)[5]) {
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

struct EventHotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    bool operator==(const EventHotKeyID&) const = default;
};

// References handed out by the back end; 0 is none.
using EventHotKeyRef = std::uint64_t;
using EventHandlerRef = std::uint64_t;

class HotKeys {
public:
    // Told of a press of a registered hot key; answers noErr when it handled it.
    using Handler = std::function<OSStatus(const EventHotKeyID& hotKey)>;
    // Told of a key press sent to one of the application's own windows, as a stored key code (none
    // for a key outside the key table) and Carbon modifier bits; true swallows the press.
    using LocalHandler = std::function<bool(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers)>;

    virtual ~HotKeys() = default;

    virtual OSStatus installHandler(Handler handler, EventHandlerRef* out) = 0;
    virtual void removeHandler(EventHandlerRef handler) = 0;
    // Registers `keyCode` (a stored key code) with Carbon `modifiers`: eventHotKeyExistsErr when the
    // combination is taken, eventHotKeyInvalidErr when it has no key here or X refuses it.
    virtual OSStatus registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID hotKey,
                                    EventHotKeyRef* out) = 0;
    virtual void unregisterHotKey(EventHotKeyRef hotKey) = 0;
    // Nothing when there is no application object to watch. Dropping the result removes the monitor.
    virtual std::shared_ptr<void> addLocalKeyDownMonitor(LocalHandler handler) = 0;

    // The X11 back end of the running application.
    static HotKeys& system();
};

} // namespace ostrel::platform
