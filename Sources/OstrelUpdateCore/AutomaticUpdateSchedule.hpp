#pragma once

// When the application's next automatic update check is due: never while the machine sleeps or is
// offline, not in the first 30 seconds after a wake, else once per interval after the last success,
// and on a growing back-off after failures. A plain value kept in memory by the application's update
// service, which feeds it the power, network and check events; not persisted, so a fresh schedule is
// due at once. Dates are wall-clock seconds since 1970. No state beyond the value: confined to its
// owner's thread.

#include <optional>

namespace ostrel {

struct AutomaticUpdateSchedule {
    static constexpr double wakeSettleSeconds = 30;

    std::optional<double> lastSuccess;
    std::optional<double> lastAttempt;
    int failures = 0;
    bool asleep = false;
    std::optional<double> wokeAt;
    bool networkAvailable = true;

    bool operator==(const AutomaticUpdateSchedule&) const = default;

    // Seconds to wait after the last attempt while failures are pending; 0 without failures.
    double retryDelay() const;
    // `frequency` is the chosen interval in seconds.
    bool isDue(double now, double frequency) const;

    void willSleep();
    void didWake(double at);
    void networkChanged(bool available);
    void started(double at);
    void succeeded(double at);
    void failed(double at);
};

} // namespace ostrel
