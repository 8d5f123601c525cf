#pragma once

// The numbers behind the status item: one held value per slot with its staleness, and the
// phases of the three text slots as the image renderer takes them. Main thread only: the owner
// (the monitor store) mutates and reads them without locks.

#include <optional>
#include <string>

namespace ostrel {

enum class StatusAlertPhase : int { normal = 0, red = 1, white = 2 };

// The last usable value of one status slot, kept so that a sample without a usable reading
// does not blank the status item. Times are seconds on the caller's monotonic clock.
struct StatusDisplayValue {
    // What the held value belongs to; any change of it forgets the held value.
    struct Source {
        std::string model;
        std::string selection;
        bool smartTemperatures = false;
        bool showUnmapped = false;
        bool showExperimentalThermal = false;

        bool operator==(const Source&) const = default;
    };

    std::optional<Source> source;
    std::optional<double> lastValue;
    std::optional<double> lastReadingUptime;

    // The value to show for a freshly computed `value` of `from`; nothing while the slot is
    // hidden (the held value stays for when it is shown again).
    std::optional<double> resolve(std::optional<double> value, const Source& from, bool visible, double sampledAt);
    // normal while the held value is at most 10 s old, then red and white alternating each
    // second (steady red with reduce motion).
    StatusAlertPhase alert(double at, bool reduceMotion) const;

    bool operator==(const StatusDisplayValue&) const = default;
};

// The phases of the primary, secondary and fan-speed texts.
struct StatusIndicatorAlert {
    StatusAlertPhase primary = StatusAlertPhase::normal;
    StatusAlertPhase secondary = StatusAlertPhase::normal;
    StatusAlertPhase rpm = StatusAlertPhase::normal;

    // The three raw values as digits, "102" for red, normal, white.
    std::string cacheKey() const;
    // Whether any slot is not normal.
    bool active() const;

    bool operator==(const StatusIndicatorAlert&) const = default;
};

} // namespace ostrel
