#pragma once

// Waiting in a test for a state that another process, the X server, the window manager, the daemon,
// the launchd stand-in or a timer brings about. One scale for all of them: a deadline a loaded
// two-core machine meets, left as soon as the state holds, so it costs nothing when things are quick.
// OSTREL_TEST_WAIT_SCALE (a number, default 1) stretches every deadline for slower builds.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace ostrel::testing {

using namespace std::chrono_literals;

// The deadline for anything that passes through another process.
inline constexpr std::chrono::milliseconds settleLimit = 30s;

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    static const double factor = [] {
        const char* text = std::getenv("OSTREL_TEST_WAIT_SCALE");
        const double value = text != nullptr ? std::atof(text) : 1.0;
        return value > 0 ? value : 1.0;
    }();
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * factor));
}

// True once `condition` holds, checked every 50 ms; false if it still does not hold at the deadline.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = settleLimit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// The time a click or a key has to show what it did before it counts as lost.
inline constexpr std::chrono::milliseconds inputLook = 5s;

// Sends an input (a click, keys) until `took` shows it took effect; false if it has not by the
// deadline. On a loaded machine the X server or the window manager can drop an input sent while a
// window still maps, moves or takes the focus, as a person finds nothing happened and tries again:
// it is sent again only while nothing has come of it in the time it has to show. `ready`, when given,
// is asked before each send: the input is sent only while it holds (the window there and holding
// the focus, nothing else changed), and it may bring that about itself (activate the window).
inline bool sendUntil(const std::function<void()>& send, const std::function<bool()>& took,
                      const std::function<bool()>& ready = nullptr) {
    return eventually(
        [&] {
            if (took()) return true;
            if (ready && !ready()) return false;
            send();
            return eventually(took, inputLook);
        },
        3 * settleLimit);
}

// True if `condition` still holds after `span`, checked all along: for showing that something does
// not happen. The span is a bounded look, not a deadline, so it is not scaled.
inline bool holdsFor(const std::function<bool()>& condition, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!condition()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

} // namespace ostrel::testing
