/*
 * Turns stored shortcuts into X11 key grabs and hands their presses to the installed handlers.
 * registerHotKey translates a key code and modifiers into an X key code and mask, grabs them on
 * the root window and remembers the result in grabs_; nativeEventFilter later compares each root
 * key event with that map. Events arrive only once installHandler has put the filter on the
 * application. Both go through connect, which borrows Qt's connection, and disconnect forgets the
 * state tied to it. The local key monitor is separate: it watches Qt events and needs no grab.
 */
#include "Platform/HotKeys/HotKeys.hpp"

#include "Platform/HotKeys/KeyCodes.hpp"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <qguiapplication_platform.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace ostrel::platform {

namespace {

// The X protocol's error code for a grab that conflicts with another client's.
constexpr std::uint8_t badAccess = 10;
// The modifiers a grab is made for; locks are grabbed as variants.
constexpr std::uint16_t grabbedModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// A combination as X sees it, without lock modifiers, and the id that handlers are told. The same
// key and modifiers must be used to ungrab it.
struct Grab {
    xcb_keycode_t key = 0;
    std::uint16_t modifiers = 0;
    EventHotKeyID hotKey;
};

// Sees key presses sent to the application's windows, before Qt hands them to a widget, so that
// each press is seen once and a swallowed one reaches no widget.
class LocalKeyDownFilter final : public QObject {
public:
    // QObject's destructor takes the filter off the application again, so dropping the last
    // reference to the monitor is enough to end it.
    explicit LocalKeyDownFilter(HotKeys::LocalHandler handler) : handler_(std::move(handler)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !receiver->isWindowType()) return false;
        const KeyPress press = keyPress(*static_cast<QKeyEvent*>(event));
        return handler_(press.keyCode, press.modifiers);
    }

private:
    HotKeys::LocalHandler handler_;
};

class X11HotKeys final : public HotKeys, public QAbstractNativeEventFilter {
public:
    ~X11HotKeys() override { disconnect(); }

    OSStatus installHandler(Handler handler, EventHandlerRef* out) override {
        // On failure *out stays as it was, whereas registerHotKey zeroes it first.
        if (!connect()) return eventInternalErr;
        // One native filter serves all handlers, so it is installed once per application.
        if (!filtering_) {
            QCoreApplication::instance()->installNativeEventFilter(this);
            filtering_ = true;
        }
        const EventHandlerRef ref = nextRef_++;
        handlers_.emplace(ref, std::move(handler));
        if (out) *out = ref;
        return noErr;
    }

    void removeHandler(EventHandlerRef handler) override { handlers_.erase(handler); }

    OSStatus registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID hotKey,
                            EventHotKeyRef* out) override {
        if (out) *out = 0;
        if (!connect()) return eventInternalErr;
        const std::optional<std::uint32_t> symbol = keySymbol(keyCode);
        if (!symbol) return eventHotKeyInvalidErr;
        // The list is allocated for the caller and ends with XCB_NO_SYMBOL; it is null when no key
        // has the symbol. Only the first key is grabbed when several carry it.
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, *symbol);
        const xcb_keycode_t key = codes ? codes[0] : XCB_NO_SYMBOL;
        std::free(codes);
        if (key == XCB_NO_SYMBOL) return eventHotKeyInvalidErr;

        const Grab grab{key, xModifiers(modifiers), hotKey};
        // X lets a client repeat its own grab without an error, so a duplicate within this
        // application has to be found here.
        for (const auto& [ref, held] : grabs_)
            if (held.key == grab.key && held.modifiers == grab.modifiers) return eventHotKeyExistsErr;

        // All variants, then their answers: one round trip.
        std::vector<xcb_void_cookie_t> cookies;
        for (std::uint16_t locks : lockVariants())
            cookies.push_back(xcb_grab_key_checked(connection_, 0, root_, grab.modifiers | locks, grab.key,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        OSStatus status = noErr;
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
                // The first error decides the status; the loop still runs on so that every answer
                // is collected and freed.
                if (status == noErr)
                    status = error->error_code == badAccess ? eventHotKeyExistsErr : eventHotKeyInvalidErr;
                std::free(error);
            }
        }
        // A lost connection can end the checks without any error to read, so it is asked about
        // separately.
        if (xcb_connection_has_error(connection_)) status = eventHotKeyInvalidErr;
        if (status != noErr) {
            // Ungrabbing touches only this client's grabs: the variants that did succeed.
            ungrab(grab);
            return status;
        }
        const EventHotKeyRef ref = nextRef_++;
        grabs_.emplace(ref, grab);
        if (out) *out = ref;
        return noErr;
    }

    void unregisterHotKey(EventHotKeyRef hotKey) override {
        auto found = grabs_.find(hotKey);
        if (found == grabs_.end()) return;
        // Copied because erasing the entry destroys it before ungrab needs its key and modifiers.
        const Grab grab = found->second;
        grabs_.erase(found);
        ungrab(grab);
    }

    std::shared_ptr<void> addLocalKeyDownMonitor(LocalHandler handler) override {
        // Any Qt GUI application will do here, xcb or not, so the monitor also works offscreen.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
        return std::make_shared<LocalKeyDownFilter>(std::move(handler));
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        // Only under this event type is the message an xcb event; the cast below relies on it.
        if (eventType != "xcb_generic_event_t" || grabs_.empty()) return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client with SendEvent and is not part of the
        // type.
        const std::uint8_t type = event->response_type & 0x7F;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        // Root grabs report the root as the event window. Other key events are left to Qt and
        // reach the local monitor from there.
        if (key->event != root_) return false;
        for (const auto& [ref, grab] : grabs_) {
            // The state also carries locks and mouse buttons, which the mask removes.
            // Control+Shift with NumLock on Mod2 arrives as 0x15, and 0x15 & 0x4D leaves 0x05, the
            // mask stored in the grab.
            if (grab.key != key->detail || grab.modifiers != (key->state & grabbedModifiers)) continue;
            if (type == XCB_KEY_PRESS) {
                // A copy: a handler may add or remove handlers.
                const std::map<EventHandlerRef, Handler> handlers = handlers_;
                // The map is ordered by reference, so the oldest handler is asked first and the
                // first noErr ends the round.
                for (const auto& [handlerRef, handler] : handlers)
                    if (handler(grab.hotKey) == noErr) break;
            }
            // A matching release is swallowed too, without telling the handlers, so Qt does not
            // see half a key stroke.
            return true;
        }
        return false;
    }

private:
    // Qt's connection and the root window of its first screen, taken on first use.
    bool connect() {
        if (connection_) return !xcb_connection_has_error(connection_);
        auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!application || QGuiApplication::platformName() != QLatin1String("xcb")) return false;
        auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (!connection || xcb_connection_has_error(connection)) return false;
        connection_ = connection;
        // The connection ends with the application; a later application starts afresh.
        QObject::connect(application, &QObject::destroyed, [this] { disconnect(); });
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        symbols_ = xcb_key_symbols_alloc(connection_);
        numLock_ = numLockMask();
        return symbols_ != nullptr;
    }

    // Sends nothing to X. handlers_ and nextRef_ are kept, and clearing filtering_ makes the next
    // installHandler put the filter on the new application.
    void disconnect() {
        if (symbols_) xcb_key_symbols_free(symbols_);
        symbols_ = nullptr;
        connection_ = nullptr;
        filtering_ = false;
        grabs_.clear();
    }

    // The modifier that NumLock sets on this keyboard (Mod2 on almost every one).
    std::uint16_t numLockMask() {
        std::uint16_t mask = XCB_MOD_MASK_2;
        xcb_keycode_t* numLock = xcb_key_symbols_get_keycode(symbols_, XK_Num_Lock);
        if (!numLock) return mask;
        if (xcb_get_modifier_mapping_reply_t* reply =
                xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr)) {
            const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply);
            const int perModifier = reply->keycodes_per_modifier;
            // The map is eight rows of perModifier key codes, in the order Shift, Lock, Control,
            // Mod1 to Mod5. With 4 per row, index 17 lies in row 4, which gives 1 << 4, Mod2.
            // Unused slots are 0 and cannot match, since the inner loop stops at that value.
            for (int modifier = 0; modifier < 8; ++modifier)
                for (int i = 0; i < perModifier; ++i)
                    for (const xcb_keycode_t* code = numLock; *code != XCB_NO_SYMBOL; ++code)
                        if (map[modifier * perModifier + i] == *code) mask = static_cast<std::uint16_t>(1U << modifier);
            std::free(reply);
        }
        std::free(numLock);
        return mask;
    }

    // X compares a grab's modifiers exactly, so each lock state needs a grab of its own. With
    // NumLock on Mod2 the extra masks are 0, 0x02, 0x10 and 0x12.
    std::array<std::uint16_t, 4> lockVariants() const {
        const auto lock = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK);
        return {0, lock, numLock_, static_cast<std::uint16_t>(lock | numLock_)};
    }

    void ungrab(const Grab& grab) {
        std::vector<xcb_void_cookie_t> cookies;
        for (std::uint16_t locks : lockVariants())
            cookies.push_back(xcb_ungrab_key_checked(connection_, grab.key, root_, grab.modifiers | locks));
        // Collecting the answers keeps errors out of Qt's event queue; a null answer, meaning
        // success, is harmless to free.
        for (xcb_void_cookie_t cookie : cookies) std::free(xcb_request_check(connection_, cookie));
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_key_symbols_t* symbols_ = nullptr;
    std::uint16_t numLock_ = XCB_MOD_MASK_2;
    bool filtering_ = false;
    // Shared by handlers and hot keys and counted from 1, so 0 stays free to mean none.
    std::uint64_t nextRef_ = 1;
    std::map<EventHandlerRef, Handler> handlers_;
    // Holds a combination only after all four of its lock variants were granted.
    std::map<EventHotKeyRef, Grab> grabs_;
};

} // namespace

HotKeys& HotKeys::system() {
    static X11HotKeys hotKeys;
    return hotKeys;
}

} // namespace ostrel::platform
