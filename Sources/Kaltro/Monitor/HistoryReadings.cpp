/*
 * Flattens the sampled history into one list of chart points, converting the unit and numbering
 * the unbroken stretches of each series. The store overload collects its arguments and calls the
 * plain one, which runs appendSeries once per series. The stretch number becomes part of each
 * reading's segment text, so the plot can rebuild the separate lines from the flat list alone.
 */
#include "Kaltro/Monitor/HistoryReadings.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/SettingsStore.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace ostrel {

namespace {

double secondsSince1970(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// The shortest text that reads back as the same double, always with a fraction ("1700000000.0").
std::string decimalText(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // Fixed notation of a huge value can need more than the buffer's 64 characters; the result is
    // then an empty text.
    if (error != std::errc()) return {};
    std::string text(buffer, end);
    if (text.find('.') == std::string::npos && std::isfinite(value)) text += ".0";
    return text;
}

void appendSeries(std::vector<ChartReading>& out, const std::deque<HistoryPoint>& points, Date cutoff, Date now,
                  std::string_view series, std::optional<double> HistoryPoint::*field, double interval,
                  TemperatureUnit unit) {
    // Counts breaks, not lines, so numbers can be skipped: the values 50, none, none, 52 give the
    // segments "CPU-0" and "CPU-2".
    int counter = 0;
    std::optional<Date> previous;
    const std::string prefix = std::string(series) + "-";
    for (const HistoryPoint& point : points) {
        // Points dated ahead of the present (kept after the wall clock stepped back) are not shown.
        if (point.date < cutoff || point.date > now) continue;
        std::optional<double> value = point.*field;
        if (value && unit == TemperatureUnit::fahrenheit) *value = *value * 9 / 5 + 32;
        // A value that is not a finite number is as good as none: it breaks the line.
        if (!value || !std::isfinite(*value)) {
            ++counter;
            // Forgetting the previous date keeps the next value from being tested for a time gap
            // across a break already counted.
            previous.reset();
            continue;
        }
        // With an interval of 2 s, points 6 s apart still join, while 6.5 s starts a new segment.
        if (previous && secondsBetween(*previous, point.date) > 3 * interval) ++counter;
        out.push_back({point.date, *value, std::string(series), prefix + std::to_string(counter)});
        previous = point.date;
    }
}

} // namespace

std::string ChartReading::id() const { return decimalText(secondsSince1970(date)) + "-" + series; }

std::vector<ChartReading> chartReadings(const std::deque<HistoryPoint>& points, double historySeconds, double interval,
                                        TemperatureUnit unit, Date now) {
    const Date cutoff = addingSeconds(now, -historySeconds);
    std::vector<ChartReading> readings;
    // Each point yields at most one reading per series, so this capacity is enough for both
    // passes.
    readings.reserve(2 * points.size());
    appendSeries(readings, points, cutoff, now, cpuHistorySeries, &HistoryPoint::cpu, interval, unit);
    appendSeries(readings, points, cutoff, now, gpuHistorySeries, &HistoryPoint::gpu, interval, unit);
    return readings;
}

std::vector<ChartReading> chartReadings(MonitorStore& store, Date now) {
    return chartReadings(store.history().points(), store.historySeconds(), store.interval(),
                         store.settings().value().temperatureUnit, now);
}

std::string_view historyUnitText(TemperatureUnit unit) {
    return unit == TemperatureUnit::fahrenheit ? "\xC2\xB0"
                                                 "F"
                                               : "\xC2\xB0"
                                                 "C";
}

} // namespace ostrel
