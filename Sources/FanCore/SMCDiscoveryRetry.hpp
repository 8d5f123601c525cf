#pragma once

// The reconnection back-off of the SMC reader: 1, 2, 4, 8, 16, then 30 s between attempts.
// A plain value owned by SMCReader and changed only under its lock.

#include <optional>

namespace ostrel {

struct SMCDiscoveryRetry {
    int failures = 0;
    std::optional<double> retryAt;   // uptime before which no new attempt is made
    std::optional<double> lastClock; // the uptime last seen, to notice a clock that moved back

    void failed(double now);
    bool permitsAttempt(double now);

    static double delay(int failures);

    bool operator==(const SMCDiscoveryRetry&) const = default;
};

} // namespace ostrel
