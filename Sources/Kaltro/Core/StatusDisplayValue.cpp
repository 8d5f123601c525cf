/*
 * Holds the last usable reading of a status slot and derives its warning phase from the reading's
 * age. resolve stores a value with its sample time; alert compares that time with the present, so
 * both must be given times from the same clock.
 */
#include "Kaltro/Core/StatusDisplayValue.hpp"

#include <cmath>

namespace ostrel {

std::optional<double> StatusDisplayValue::resolve(std::optional<double> value, const Source& from, bool visible,
                                                  double sampledAt) {
    // Checked before visibility, so a hidden slot also drops a value that belongs to another
    // source.
    if (source != from) {
        source = from;
        lastValue.reset();
        lastReadingUptime.reset();
    }
    if (!visible) return std::nullopt;
    // The held time is not moved forward here, so repeated unusable samples let the value age into
    // an alert.
    if (!value || !std::isfinite(*value) || !std::isfinite(sampledAt)) return lastValue;
    lastValue = value;
    lastReadingUptime = sampledAt;
    return value;
}

StatusAlertPhase StatusDisplayValue::alert(double at, bool reduceMotion) const {
    if (!lastValue || !lastReadingUptime) return StatusAlertPhase::normal;
    const double age = at - *lastReadingUptime;
    if (!std::isfinite(age) || age <= 10) return StatusAlertPhase::normal;
    if (reduceMotion) return StatusAlertPhase::red;
    const double past = age - 10;
    // Remainder of the two-second cycle: age 11.5 gives past 1.5 and r 1.5, white; age 12.5 gives
    // past 2.5 and r 0.5, red.
    const double r = past - 2 * std::trunc(past / 2);
    return r < 1 ? StatusAlertPhase::red : StatusAlertPhase::white;
}

std::string StatusIndicatorAlert::cacheKey() const {
    std::string key;
    for (StatusAlertPhase phase : {primary, secondary, rpm}) key += static_cast<char>('0' + static_cast<int>(phase));
    return key;
}

bool StatusIndicatorAlert::active() const {
    return primary != StatusAlertPhase::normal || secondary != StatusAlertPhase::normal ||
           rpm != StatusAlertPhase::normal;
}

} // namespace ostrel
