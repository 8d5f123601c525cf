// The history chart over long or future-dated spans (no display): readings dated ahead of the
// present are not drawn, and the time axis keeps a few marks whatever the span.

#include "Kaltro/Monitor/HistoryPlot.hpp"
#include "Kaltro/Monitor/HistoryReadings.hpp"
#include "Tests/FanCore/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace ostrel {
namespace {

using testing::at;

constexpr double day = 86400;

TEST(HistoryRange, PointsDatedAheadOfThePresentAreNotShown) {
    // A clock stepped back by a year leaves the points sampled before the step dated in the future.
    std::deque<HistoryPoint> points;
    for (double t : {365 * day, 365 * day + 1, 30 * day}) points.push_back({at(t), 70, 50, std::nullopt});
    for (double t : {0.0, 1.0, 2.0}) points.push_back({at(t), 60, 40, std::nullopt});
    const auto readings = chartReadings(points, 120, 1, TemperatureUnit::celsius, at(2));
    ASSERT_EQ(readings.size(), 6u);
    for (const auto& reading : readings) {
        EXPECT_GE(reading.date, at(0));
        EXPECT_LE(reading.date, at(2)); // a point exactly at the present is shown
    }

    // The plot of what is left spans two seconds, not a year.
    const HistoryPlotInput input{&readings,
                                 "\xC2\xB0"
                                 "C",
                                 612,
                                 105,
                                 at(2),
                                 QLocale::c(),
                                 QTimeZone::utc()};
    const PlotTextMetrics metrics{[](const QString& text, PlotFont) { return 6.0 * static_cast<double>(text.size()); },
                                  [](PlotFont) { return 12.0; }};
    const auto geometry = historyPlotGeometry(HistoryLook::modernChart, input, metrics);
    for (const auto& line : geometry.lines)
        for (const QPointF& point : line.points) EXPECT_LE(point.x(), geometry.plotArea.right() + 1e-9);
    EXPECT_LE(geometry.labels.size(), 3u /* values */ + 4u /* times */);
}

TEST(HistoryRange, LongSpansGetAFewRoundTimeMarks) {
    struct Case {
        const char* name;
        double start, span;
    };
    const Case cases[] = {
        {"30 days", 7, 30 * day},
        {"one year", 7, 365 * day},
        {"a year ahead of an odd start", 12345.678, 366 * day + 17},
        {"a century", 7, 36525 * day},
    };
    for (const auto& c : cases) {
        const auto marks = chartTimeMarks(at(c.start), at(c.start + c.span), QTimeZone::utc());
        EXPECT_GE(marks.size(), 2u) << c.name;
        EXPECT_LE(marks.size(), 5u) << c.name;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            EXPECT_GE(marks[i], at(c.start)) << c.name;
            EXPECT_LE(marks[i], at(c.start + c.span)) << c.name;
            // Midnights of the clock (at(0) is 08:00 UTC), evenly spaced.
            const double intoDay = std::fmod(secondsBetween(testing::baseDate(), marks[i]) + 8 * 3600, day);
            EXPECT_NEAR(std::min(intoDay, day - intoDay), 0, 1e-3) << c.name;
            if (i > 0) {
                EXPECT_NEAR(secondsBetween(marks[i - 1], marks[i]), secondsBetween(marks[0], marks[1]), 1e-3) << c.name;
            }
        }
    }
}

} // namespace
} // namespace ostrel
