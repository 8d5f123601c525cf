/*
 * Reduces each snapshot to one chart point and keeps the list bounded by age and by count. append
 * adds the new point first and trims afterwards, so both limits already hold when it returns.
 */
#include "FanCore/TelemetryHistory.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

json::Json HistoryPoint::toJson(DateForm form) const {
    json::Json out = json::Json::object();
    out["date"] = json::encodeDate(date, form);
    json::put(out, "cpu", cpu);
    json::put(out, "gpu", gpu);
    json::put(out, "fan", fan);
    return out;
}

HistoryPoint HistoryPoint::fromJson(const json::Json& value, DateForm form) {
    const auto& object = json::expectObject(value, "HistoryPoint");
    // The initialisers are positional and must follow the field order of HistoryPoint; swapping
    // cpu and gpu would still compile.
    return HistoryPoint{json::requiredDate(object, "date", form), json::optional<double>(object, "cpu"),
                        json::optional<double>(object, "gpu"), json::optional<double>(object, "fan")};
}

void TelemetryHistory::append(const TelemetrySnapshot& snapshot) {
    std::optional<double> fastest;
    for (const auto& fan : snapshot.fans)
        if (fan.actualRPM && (!fastest || *fan.actualRPM > *fastest)) fastest = fan.actualRPM;
    points_.push_back(HistoryPoint{snapshot.sampledAt, snapshot.hottest(SensorGroup::cpu),
                                   snapshot.hottest(SensorGroup::gpu), fastest});

    // A retention too large to subtract from a date keeps every point.
    if (std::isfinite(retention_) && std::fabs(retention_) < 1e12) {
        // Age is measured from the new sample's date, not the current clock. With a retention of
        // 600, a point exactly 600 s older stays.
        const Date cutoff = addingSeconds(snapshot.sampledAt, -retention_);
        // Every point is tested, not just the front, because wall-clock dates need not rise in
        // append order.
        points_.erase(std::remove_if(points_.begin(), points_.end(),
                                     [&](const HistoryPoint& p) { return p.date < cutoff; }),
                      points_.end());
    }
    const auto limit = static_cast<std::size_t>(maximumPoints_);
    // The constructor keeps the limit at 1 or more, so this trim leaves the newest point: 1201
    // points under a limit of 1200 lose the first.
    if (points_.size() > limit) points_.erase(points_.begin(), points_.begin() + (points_.size() - limit));
}

} // namespace ostrel
