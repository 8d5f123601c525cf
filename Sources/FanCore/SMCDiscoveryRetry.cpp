/*
 * Spaces out attempts to reach the SMC: failed() sets the earliest next attempt, and
 * permitsAttempt() compares the clock with it, starting the wait again if the clock moved back.
 */
#include "FanCore/SMCDiscoveryRetry.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

bool usable(double clock) { return std::isfinite(clock) && clock >= 0 && clock < 9007199254740992.0; }

} // namespace

double SMCDiscoveryRetry::delay(int failures) {
    if (failures <= 1) return 1;
    return std::min(std::ldexp(1.0, failures - 1), 30.0);
}

void SMCDiscoveryRetry::failed(double now) {
    // Capped at 6 because delay(6) is already min(32, 30) = 30 s; the count can't overflow.
    failures = std::min(failures + 1, 6);
    if (usable(now)) {
        retryAt = now + delay(failures);
        lastClock = now;
    } else {
        retryAt.reset();
        lastClock.reset();
    }
}

bool SMCDiscoveryRetry::permitsAttempt(double now) {
    if (failures <= 0) return true;
    if (!usable(now)) return false;
    bool permitted;
    if ((lastClock && *lastClock > now) || !retryAt) {
        retryAt = now + delay(failures);
        permitted = false;
    } else {
        permitted = now >= *retryAt;
    }
    lastClock = now;
    return permitted;
}

} // namespace ostrel
