#pragma once

// The short history behind the chart and the readings export: hottest CPU, hottest GPU and
// fastest fan per sample. A plain value; its owner changes it on the main thread only.

#include <deque>
#include <optional>

#include "FanCore/Telemetry.hpp"

namespace ostrel {

struct HistoryPoint {
    Date date{};
    std::optional<double> cpu;
    std::optional<double> gpu;
    std::optional<double> fan;

    Date id() const { return date; }

    json::Json toJson(DateForm form = DateForm::referenceSeconds) const;
    static HistoryPoint fromJson(const json::Json& value, DateForm form = DateForm::referenceSeconds);

    bool operator==(const HistoryPoint&) const = default;
};

class TelemetryHistory {
public:
    TelemetryHistory(double retention, int maximumPoints)
        : retention_(retention), maximumPoints_(maximumPoints < 1 ? 1 : maximumPoints) {}

    // Oldest first, as appended.
    const std::deque<HistoryPoint>& points() const { return points_; }
    double retention() const { return retention_; }
    int maximumPoints() const { return maximumPoints_; }

    void append(const TelemetrySnapshot& snapshot);
    void clear() { points_.clear(); }

private:
    // A deque keeps the front trims cheap with the application's 1200 points.
    std::deque<HistoryPoint> points_;
    double retention_;
    int maximumPoints_;
};

} // namespace ostrel
