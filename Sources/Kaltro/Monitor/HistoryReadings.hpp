#pragma once

// The points of the temperature-history lines: the hottest CPU and GPU temperature of the recent
// history as one flat list, each line broken where a value is missing (or not a finite number) or
// where samples lie more than three sampling intervals apart, in the unit the user chose.
//
// Plain values; built on the main thread from the store's published history.

#include "FanCore/TelemetryHistory.hpp"
#include "Kaltro/Model/TemperatureUnit.hpp"

#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class MonitorStore;

inline constexpr std::string_view cpuHistorySeries = "CPU";
inline constexpr std::string_view gpuHistorySeries = "GPU";

struct ChartReading {
    Date date{};
    double value = 0;
    std::string series;  // "CPU" or "GPU"
    std::string segment; // the series, "-" and the line's number: readings of one segment form one line

    // Seconds since 1970 and the series. Two readings of one series with the same date share it, so
    // it is never the key of a map or a model.
    std::string id() const;

    bool operator==(const ChartReading&) const = default;
};

// The choices of the range picker, in order: the title and the store's `historySeconds`.
struct HistoryRange {
    std::string_view title;
    double seconds;
};
inline constexpr std::array<HistoryRange, 2> historyRanges{{{"2 min", 120}, {"10 min", 600}}};

// All "CPU" readings in history order, then all "GPU" readings, of the points dated within
// [`now` − `historySeconds`, `now`] (a point dated ahead of `now`, left by a clock stepped back, is
// not shown).
std::vector<ChartReading> chartReadings(const std::deque<HistoryPoint>& points, double historySeconds, double interval,
                                        TemperatureUnit unit, Date now);
// The same from the store: its history, range, interval and the unit of its settings.
std::vector<ChartReading> chartReadings(MonitorStore& store, Date now);

// "°F" or "°C".
std::string_view historyUnitText(TemperatureUnit unit);

} // namespace ostrel
