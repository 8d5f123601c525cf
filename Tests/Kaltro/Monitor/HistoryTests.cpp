// The history lines without a display: how the readings break into segments, and the geometry of
// both plot looks.

#include "Kaltro/Monitor/HistoryPlot.hpp"
#include "Kaltro/Monitor/HistoryReadings.hpp"
#include "Tests/FanCore/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel {
namespace {

using testing::at;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One history point in short form: t is in seconds after at(0), and nullopt stands for a reading
// that is missing at that time.
struct Sample {
    double t;
    std::optional<double> cpu;
    std::optional<double> gpu;
};

// Builds the input that chartReadings takes. The last field of the point stays empty, because
// these tests look at the CPU and GPU series alone.
std::deque<HistoryPoint> pointsOf(const std::vector<Sample>& samples) {
    std::deque<HistoryPoint> points;
    for (const Sample& s : samples) points.push_back({at(s.t), s.cpu, s.gpu, std::nullopt});
    return points;
}

// "segment@t" for each reading, in order.
std::vector<std::string> describe(const std::vector<ChartReading>& readings) {
    std::vector<std::string> out;
    for (const auto& r : readings) {
        // Rounds to whole seconds, so a point at 0.5 s would print as 1; the cases that go through
        // here use whole seconds.
        std::string t = std::to_string(static_cast<int>(std::lround(secondsBetween(at(0), r.date))));
        out.push_back(r.segment + "@" + t);
    }
    return out;
}

// The interval is the sampling interval in seconds. It matters because the longest gap a line may
// bridge grows with it.
struct SegmentCase {
    const char* name;
    std::vector<Sample> samples;
    double interval;
    std::vector<std::string> expected;
};

TEST(HistoryReadings, LinesBreakAtMissingValuesAndLongGapsOnly) {
    // A gap breaks the line once it is longer than three intervals: 3 s holds and 4 s breaks at 1
    // s, 15 s holds and 16 s breaks at 5 s. The number after the series name counts breaks, and
    // each missing point adds one, so two missing points in a row lead from CPU-0 straight to
    // CPU-2. Each series counts for itself, and the CPU readings come before the GPU ones.
    const std::vector<SegmentCase> cases{
        {"cpu missing in the middle",
         {{0, 50, 40}, {1, std::nullopt, 41}, {2, 52, 42}},
         1,
         {"CPU-0@0", "CPU-1@2", "GPU-0@0", "GPU-0@1", "GPU-0@2"}},
        {"a jump of 4 s breaks, one of exactly 3 s does not",
         {{0, 50, std::nullopt},
          {1, 50, std::nullopt},
          {2, 50, std::nullopt},
          {6, 50, std::nullopt},
          {9, 50, std::nullopt}},
         1,
         {"CPU-0@0", "CPU-0@1", "CPU-0@2", "CPU-1@6", "CPU-1@9"}},
        {"interval 5 s: 15 s holds, 16 s breaks",
         {{0, 50, std::nullopt}, {15, 50, std::nullopt}, {31, 50, std::nullopt}},
         5,
         {"CPU-0@0", "CPU-0@15", "CPU-1@31"}},
        {"a run of missing values counts each point",
         {{0, 50, std::nullopt}, {1, std::nullopt, std::nullopt}, {2, std::nullopt, std::nullopt}, {3, 50, std::nullopt}},
         1,
         {"CPU-0@0", "CPU-2@3"}},
        {"values that are not finite break the line like missing ones",
         {{0, 50, 40}, {1, nan, inf}, {2, 51, -inf}, {3, 52, 43}},
         1,
         {"CPU-0@0", "CPU-1@2", "CPU-1@3", "GPU-0@0", "GPU-2@3"}},
        {"empty history", {}, 1, {}},
    };
    for (const auto& c : cases) {
        // With a range of 600 s ending at 60 s no sample falls before the cut-off, so the breaks
        // alone decide the result.
        auto readings = chartReadings(pointsOf(c.samples), 600, c.interval, TemperatureUnit::celsius, at(60));
        EXPECT_EQ(describe(readings), c.expected) << c.name;
        for (const auto& r : readings) EXPECT_TRUE(std::isfinite(r.value)) << c.name;
    }
}

TEST(HistoryReadings, TheRangeKeepsThePointAtTheCutOffAndTheUnitConverts) {
    // The range of 120 s ends at 120.5 s, which puts the cut-off at exactly 0.5 s. The point there
    // must stay and the one at 0 s must go. The values convert as 50 × 1.8 + 32 = 122 and 60 × 1.8
    // + 32 = 140.
    const auto points = pointsOf({{0, 49, std::nullopt}, {0.5, 50, std::nullopt}, {100, 60, std::nullopt}});
    auto readings = chartReadings(points, 120, 1, TemperatureUnit::fahrenheit, at(120.5));
    ASSERT_EQ(readings.size(), 2u); // the point before the cut-off is dropped
    EXPECT_EQ(readings[0].date, at(0.5));
    EXPECT_DOUBLE_EQ(readings[0].value, 122);
    EXPECT_DOUBLE_EQ(readings[1].value, 140);
    // The literal is split because a hex escape takes in as many hex digits as follow it. Written
    // as one piece, the F, like the C elsewhere, would become part of the escape.
    EXPECT_EQ(historyUnitText(TemperatureUnit::fahrenheit), "\xC2\xB0"
                                                            "F");

    // Ten minutes show every point; a value too large to convert counts as missing.
    auto all = chartReadings(pointsOf({{0, 1e308, std::nullopt}, {1, 50, std::nullopt}}), 600, 1,
                             TemperatureUnit::fahrenheit, at(180));
    // 1e308 × 1.8 overflows to infinity in a double, so the first point counts as missing and the
    // next one opens segment 1 instead of 0.
    EXPECT_EQ(describe(all), std::vector<std::string>{"CPU-1@1"});
}

TEST(HistoryReadings, TheIdIsTheDateAndSeriesAndTwoReadingsMayShareIt) {
    // Two points at the same time give two CPU readings and one GPU reading. Code that keys on the
    // id must therefore expect duplicates.
    auto points = pointsOf({{0.5, 50, 40}, {0.5, 51, std::nullopt}});
    auto readings = chartReadings(points, 600, 1, TemperatureUnit::celsius, at(1));
    ASSERT_EQ(readings.size(), 3u);
    EXPECT_EQ(readings[0].id(), "1800000000.5-CPU");
    EXPECT_EQ(readings[0].id(), readings[1].id()); // both kept, though their ids collide
    EXPECT_EQ(readings[2].id(), "1800000000.5-GPU");
    // A whole second keeps its ".0" in the id. The number also shows that at(0) is 1800000000 s,
    // which is 08:00:00 UTC and explains the clock times expected further down.
    ChartReading whole{at(0), 1, "GPU", "GPU-0"};
    EXPECT_EQ(whole.id(), "1800000000.0-GPU");
}

// Fixed text measures: 6 per character, lines 12 high (axis) and 13 (legend).
PlotTextMetrics fixedMetrics() {
    // Fixed sizes keep the expected geometry independent of the fonts installed, so it can be
    // worked out by hand.
    return {[](const QString& text, PlotFont) { return 6.0 * static_cast<double>(text.size()); },
            [](PlotFont font) { return font == PlotFont::axis ? 12.0 : 13.0; }};
}

HistoryPlotGeometry geometryOf(HistoryLook look, const std::vector<ChartReading>& readings, double width = 612,
                               Date now = at(200)) {
    // The input holds a pointer to the caller's list and not a copy, so the list has to live until
    // the geometry has been computed. The locale and time zone are fixed to keep the labels the
    // same on any machine.
    HistoryPlotInput input{&readings,
                           "\xC2\xB0"
                           "C",
                           width,
                           105,
                           now,
                           QLocale::c(),
                           QTimeZone::utc()};
    return historyPlotGeometry(look, input, fixedMetrics());
}

// Keeps the order in which the geometry lists its labels. For the plain plot that is the upper
// value, the lower value, the first time and the last time.
std::vector<QString> texts(const HistoryPlotGeometry& g) {
    std::vector<QString> out;
    for (const auto& label : g.labels) out.push_back(label.text);
    return out;
}

// Names the segment directly, so a test can lay out segments without going through the break rules
// of chartReadings.
ChartReading cpuAt(double t, double value, int segment = 0) {
    return {at(t), value, "CPU", "CPU-" + std::to_string(segment)};
}

TEST(PlainHistoryPlot, ScalesBothSeriesIntoOneAreaWithAMarginOfOneDegree) {
    // No readings: ±1, the current time twice, the grid alone.
    auto empty = geometryOf(HistoryLook::legacyHistoryPlot, {});
    EXPECT_EQ(texts(empty), (std::vector<QString>{"1\xC2\xB0"
                                                  "C",
                                                  "-1\xC2\xB0"
                                                  "C",
                                                  "08:03:20", "08:03:20"}));
    EXPECT_EQ(empty.gridLines.size(), 3u);
    EXPECT_TRUE(empty.lines.empty());

    // One reading: at x 0, and a one-point line draws nothing.
    auto one = legacyHistoryPlotScale({cpuAt(5, 50)}, at(200));
    // With one reading the time span is zero, and the position must still be a finite number: x is
    // 0, and 50 on the scale 49 to 51 lies at half of the height 60.
    EXPECT_EQ(one.position(cpuAt(5, 50), 100, 60), QPointF(0, 30));
    EXPECT_TRUE(geometryOf(HistoryLook::legacyHistoryPlot, {cpuAt(5, 50)}).lines.empty());

    // One temperature throughout: t ± 1, the line at mid-height; 30 s of 120 s is a quarter across.
    std::vector<ChartReading> flat{cpuAt(0, 70), cpuAt(30, 70), cpuAt(120, 70)};
    // The time axis runs from the first to the last reading and ignores the current time of 200 s.
    // That puts the reading at 30 s at 30 / 120 × 400 = 100, and 70 between 69 and 71 at half of
    // 80.
    auto scale = legacyHistoryPlotScale(flat, at(200));
    EXPECT_DOUBLE_EQ(scale.lower, 69);
    EXPECT_DOUBLE_EQ(scale.upper, 71);
    EXPECT_EQ(scale.position(flat[1], 400, 80), QPointF(100, 40));

    // Geometry: plot left of the value labels, 6 apart; the lines use the same scale.
    auto g = geometryOf(HistoryLook::legacyHistoryPlot, flat);
    ASSERT_EQ(g.lines.size(), 1u);
    const double plotWidth = 612 - 6 - 24; // "71°C" is four characters
    // Takes away the axis line of 12, the legend line of 13 and two gaps of 3, which leaves 105 -
    // 31 = 74. The width comes to 582, so the middle point is expected at (145.5, 37).
    const double plotHeight = 105 - 12 - 13 - 2 * 3;
    EXPECT_EQ(g.plotArea, QRectF(0, 0, plotWidth, plotHeight));
    EXPECT_EQ(g.lines[0].points[1], QPointF(plotWidth / 4, plotHeight / 2));
    EXPECT_EQ(texts(g), (std::vector<QString>{"71\xC2\xB0"
                                              "C",
                                              "69\xC2\xB0"
                                              "C",
                                              "08:00:00", "08:02:00"}));
    // The legend is centred under the plot and the labels.
    const double legendLeft = g.legend.front().mark.left(), legendRight = g.legend.back().title.frame.right();
    // The space left of the legend equals the space right of it across the full width of 612,
    // which includes the value labels.
    EXPECT_NEAR(legendLeft, 612 - legendRight, 1e-9);
    EXPECT_DOUBLE_EQ(g.legend.front().mark.bottom(), 105);
}

TEST(PlainHistoryPlot, SegmentsDrawInPlainStringOrderCPUBeforeGPU) {
    std::vector<ChartReading> readings;
    // Eleven segments are needed to tell the two orders apart: as plain strings "CPU-10" comes
    // before "CPU-2", as numbers it would come last. The later date goes in first, so
    // historySegments has to sort within a segment.
    for (int s = 0; s < 11; ++s) {
        readings.push_back(cpuAt(10.0 * s + 1, 50 + s, s)); // dates out of order within a segment
        readings.push_back(cpuAt(10.0 * s, 50 + s, s));
    }
    readings.push_back({at(0), 40, "GPU", "GPU-0"});
    readings.push_back({at(1), 41, "GPU", "GPU-0"});
    std::vector<std::string> order;
    // Each group is a list of indexes into the readings, not a copy of them. Every segment here
    // has two readings, which makes group[1] valid.
    for (const auto& group : historySegments(readings)) {
        order.push_back(readings[group.front()].segment);
        EXPECT_LT(readings[group[0]].date, readings[group[1]].date);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"CPU-0", "CPU-1", "CPU-10", "CPU-2", "CPU-3", "CPU-4", "CPU-5", "CPU-6",
                                               "CPU-7", "CPU-8", "CPU-9", "GPU-0"}));
    auto g = geometryOf(HistoryLook::legacyHistoryPlot, readings);
    // Eleven CPU segments and one GPU segment, each with two points and so each drawn. The lines
    // keep the order of the segments, which puts CPU-10 at index 2.
    ASSERT_EQ(g.lines.size(), 12u);
    EXPECT_EQ(g.lines.back().series, HistorySeries::gpu);
    EXPECT_EQ(g.lines[2].series, HistorySeries::cpu);
}

TEST(PlainHistoryPlot, ValueLabelsRoundHalfAwayFromZeroAndValuesThatAreNotFiniteNeverCount) {
    // A value of -0.4 must read "0" and not "-0", while -0.5 rounds away from zero to "-1".
    const std::vector<std::pair<double, QString>> cases{{71.6, "72"}, {71.5, "72"}, {71.4, "71"},
                                                        {-0.5, "-1"}, {-0.4, "0"},  {0, "0"}};
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(legacyHistoryPlotValueLabel(value, "\xC2\xB0"
                                                     "F"),
                  expected + "\xC2\xB0"
                             "F")
            << value;

    // NaN and infinity must not reach the minimum and maximum, or the scale would be useless; 50
    // and 60 alone give 49 to 61. All four readings name the same segment, so the line joins the
    // two finite points instead of breaking.
    std::vector<ChartReading> readings{cpuAt(0, 50), cpuAt(1, nan), cpuAt(2, inf), cpuAt(3, 60)};
    auto scale = legacyHistoryPlotScale(readings, at(200));
    EXPECT_DOUBLE_EQ(scale.lower, 49);
    EXPECT_DOUBLE_EQ(scale.upper, 61);
    auto g = geometryOf(HistoryLook::legacyHistoryPlot, readings);
    ASSERT_EQ(g.lines.size(), 1u);
    EXPECT_EQ(g.lines[0].points.size(), 2u);
}

TEST(ChartHistoryPlot, TheValueAxisFitsTheDataWithAboutThreeRoundMarks) {
    // The marks reach outward to round numbers and so set the axis: 45.3 to 61.2 becomes 40 to 70
    // in steps of 10. Equal limits such as 50 and 50 widen by one on each side, which avoids an
    // axis of zero height.
    const std::vector<std::tuple<double, double, std::vector<double>>> cases{
        {40, 80, {40, 60, 80}},       {45.3, 61.2, {40, 50, 60, 70}},  {50, 50, {49, 50, 51}},
        {71.2, 71.9, {71, 71.5, 72}}, {120.1, 197.6, {100, 150, 200}},
    };
    for (const auto& [low, high, marks] : cases) {
        auto got = chartValueMarks(low, high);
        // Stops the test when the counts differ, because the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(got.size(), marks.size()) << low << ".." << high;
        for (std::size_t i = 0; i < marks.size(); ++i) EXPECT_NEAR(got[i], marks[i], 1e-9) << low << ".." << high;
        EXPECT_LE(got.front(), low);
        EXPECT_GE(got.back(), high);
    }
}

TEST(ChartHistoryPlot, TimeMarksAreAboutThreeRoundTimesOfDayWithSeconds) {
    // Unlike the value marks, which enclose the data, time marks must stay within the span. The
    // start at 7 s is not a round time, so a mark placed simply at the start would not do.
    for (double span : {5.0, 120.0, 600.0, 599.0}) {
        auto marks = chartTimeMarks(at(7), at(7 + span), QTimeZone::utc());
        EXPECT_GE(marks.size(), 2u) << span;
        EXPECT_LE(marks.size(), 4u) << span;
        for (Date mark : marks) {
            EXPECT_GE(mark, at(7));
            EXPECT_LE(mark, at(7 + span));
        }
    }
    // 08:00:07 to 08:10:07: every three minutes of the clock.
    auto marks = chartTimeMarks(at(7), at(607), QTimeZone::utc());
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(chartTimeLabel(marks[0], QLocale::c(), QTimeZone::utc()), "08:03:00");
    EXPECT_EQ(chartTimeLabel(marks[2], QLocale::c(), QTimeZone::utc()), "08:09:00");
    // A twelve-hour locale keeps its marker and gains seconds.
    QString american = chartTimeLabel(at(3600 * 6), QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc());
    // at(0) is 08:00, so six hours later is 2 PM. Start and end are checked apart because the kind
    // of space before the marker depends on the locale data.
    EXPECT_TRUE(american.startsWith("2:00:00")) << american.toStdString();
    EXPECT_TRUE(american.endsWith("PM")) << american.toStdString();
}

TEST(ChartHistoryPlot, EachSegmentIsOnePolylineInsideThePlotWithLabelsTrailingAndLegendBottomLeading) {
    std::vector<ChartReading> readings;
    // The values run from 45 to 61, which gives the marks 40 to 70 checked below. Seconds 0 to 59
    // make 60 points in the first segment, and 60 to 120 make 61 in the second.
    for (int i = 0; i <= 120; ++i) readings.push_back(cpuAt(i, 45 + (i % 17), i < 60 ? 0 : 1));
    // The GPU value missing at every other point: single points only, nothing to draw.
    for (int i = 0; i <= 120; i += 2) readings.push_back({at(i), 50, "GPU", "GPU-" + std::to_string(i)});

    auto g = geometryOf(HistoryLook::modernChart, readings);
    // The 61 GPU segments have one point each and add no line, so just the two CPU lines remain.
    ASSERT_EQ(g.lines.size(), 2u);
    EXPECT_EQ(g.lines[0].points.size(), 60u);
    EXPECT_EQ(g.lines[1].points.size(), 61u);
    for (const auto& line : g.lines) {
        EXPECT_EQ(line.series, HistorySeries::cpu);
        for (QPointF p : line.points) {
            EXPECT_GE(p.x(), g.plotArea.left() - 1e-9);
            EXPECT_LE(p.x(), g.plotArea.right() + 1e-9);
            EXPECT_GE(p.y(), g.plotArea.top() - 1e-9);
            EXPECT_LE(p.y(), g.plotArea.bottom() + 1e-9);
        }
    }
    EXPECT_DOUBLE_EQ(g.lines[0].points.front().x(), 0);
    EXPECT_DOUBLE_EQ(g.lines[1].points.back().x(), g.plotArea.right());

    // Value marks 40…70 every 10: grid lines and ticks at the trailing edge, labels beyond them.
    ASSERT_EQ(g.gridLines.size(), 4u);
    ASSERT_EQ(g.ticks.size(), 4u);
    // y grows downwards, so the first mark, the lowest value, lies on the bottom edge and the last
    // on the top edge.
    EXPECT_DOUBLE_EQ(g.gridLines.front().y1(), g.plotArea.bottom());
    EXPECT_DOUBLE_EQ(g.gridLines.back().y1(), g.plotArea.top());
    std::vector<QString> values, times;
    for (const auto& label : g.labels) {
        // Tells the two kinds of label apart by the unit at the end, since the geometry keeps
        // values and times in one list.
        if (label.text.endsWith("\xC2\xB0"
                                "C")) {
            values.push_back(label.text);
            EXPECT_GT(label.frame.left(), g.plotArea.right());
            EXPECT_LE(label.frame.right(), 612 + 1e-9);
        } else {
            times.push_back(label.text);
            EXPECT_GE(label.frame.top(), g.plotArea.bottom());
        }
    }
    EXPECT_EQ(values, (std::vector<QString>{"40\xC2\xB0"
                                            "C",
                                            "50\xC2\xB0"
                                            "C",
                                            "60\xC2\xB0"
                                            "C",
                                            "70\xC2\xB0"
                                            "C"}));
    // The data starts and ends on a full minute, and marks that fall exactly on either end are
    // kept.
    EXPECT_EQ(times, (std::vector<QString>{"08:00:00", "08:01:00", "08:02:00"}));
    // Both series stay in the legend even though no GPU line is drawn.
    ASSERT_EQ(g.legend.size(), 2u);
    EXPECT_DOUBLE_EQ(g.legend[0].mark.left(), 0);
    EXPECT_DOUBLE_EQ(g.legend[0].title.frame.bottom(), 105);
    EXPECT_EQ(g.legend[1].title.text, "GPU");
    EXPECT_DOUBLE_EQ(g.legend[1].mark.left(), g.legend[0].title.frame.right() + 12);
}

} // namespace
} // namespace ostrel
