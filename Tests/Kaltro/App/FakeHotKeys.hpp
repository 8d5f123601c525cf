#pragma once

// Hot keys without X: registrations in a table, presses delivered by hand. A key code outside the
// key table is refused as the X back end refuses it; `taken` combinations answer as held by another
// client; `handlerFails` stands for a session without X11. Main thread.

#include "Platform/HotKeys/HotKeys.hpp"
#include "Platform/HotKeys/KeyCodes.hpp"

#include <map>
#include <set>
#include <utility>

namespace ostrel::testing {

struct FakeHotKeys final : platform::HotKeys {
    struct Registration {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        platform::EventHotKeyID hotKey;
    };

    platform::OSStatus installHandler(Handler installed, platform::EventHandlerRef* out) override {
        ++handlerInstalls;
        if (handlerFails) return platform::eventInternalErr;
        handler = std::move(installed);
        *out = 1;
        return platform::noErr;
    }
    void removeHandler(platform::EventHandlerRef) override { handler = nullptr; }
    platform::OSStatus registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, platform::EventHotKeyID hotKey,
                                      platform::EventHotKeyRef* out) override {
        ++registerCalls;
        if (!platform::keySymbol(keyCode)) return platform::eventHotKeyInvalidErr;
        if (taken.contains({keyCode, modifiers})) return platform::eventHotKeyExistsErr;
        *out = nextRef++;
        registered.emplace(*out, Registration{keyCode, modifiers, hotKey});
        return platform::noErr;
    }
    void unregisterHotKey(platform::EventHotKeyRef ref) override { registered.erase(ref); }
    std::shared_ptr<void> addLocalKeyDownMonitor(LocalHandler installed) override {
        local = std::move(installed);
        return std::make_shared<int>(0);
    }

    // A press of a grabbed combination, as X delivers it: nothing when none is registered.
    platform::OSStatus press(std::uint32_t keyCode, std::uint32_t modifiers) {
        for (const auto& [ref, registration] : registered)
            if (registration.keyCode == keyCode && registration.modifiers == modifiers && handler)
                return handler(registration.hotKey);
        return platform::eventNotHandledErr;
    }

    bool handlerFails = false;
    std::set<std::pair<std::uint32_t, std::uint32_t>> taken;
    Handler handler;
    LocalHandler local;
    std::map<platform::EventHotKeyRef, Registration> registered;
    int registerCalls = 0;
    int handlerInstalls = 0;
    platform::EventHotKeyRef nextRef = 1;
};

} // namespace ostrel::testing
