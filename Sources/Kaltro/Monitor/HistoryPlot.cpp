/*
 * Turns a list of readings and a size into rectangles, lines and texts for one of two plot looks,
 * without painting anything. historyPlotGeometry puts an empty list in place of a null one and
 * hands over to the legacy or the modern builder, which both dereference the list unchecked. Each
 * builder measures its texts before it places the plot area, since the label sizes decide how much
 * room is left, and then maps dates and values into that area. Both use the same grouping into
 * polylines and the same legend layout. Nothing is kept between calls.
 */
#include "Kaltro/Monitor/HistoryPlot.hpp"

#include "Kaltro/Model/Localization.hpp"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ostrel {

namespace {

// Distances in the same units as the input's width and height. The plain ones belong to the legacy
// look, the chart ones to the modern look and the legend ones to both.
constexpr double plainStackSpacing = 3;
constexpr double plainLabelSpacing = 6;
constexpr double legendSpacing = 12;
constexpr double legendMarkGap = 4;
constexpr double chartTickLength = 4;
constexpr double chartTickGap = 3;
constexpr double chartLegendGap = 4;
constexpr double chartDotSize = 7;

// The span of dates and values of the readings whose value is finite.
struct Extent {
    // While this is false the other fields are placeholders, so callers test it before they rely
    // on them.
    bool any = false;
    Date start{}, end{};
    double lowest = 0, highest = 0;
};

// Searches dates as well as values for both extremes, because the list may hold one series after
// the other, so its first and last entries need not be the earliest and latest.
Extent extentOf(const std::vector<ChartReading>& readings) {
    Extent extent;
    for (const auto& reading : readings) {
        if (!std::isfinite(reading.value)) continue;
        // The first finite reading seeds both ends. Starting from the zeros instead would stretch
        // a range of 40 to 60 down to 0.
        if (!extent.any) {
            extent = {true, reading.date, reading.date, reading.value, reading.value};
            continue;
        }
        extent.start = std::min(extent.start, reading.date);
        extent.end = std::max(extent.end, reading.date);
        extent.lowest = std::min(extent.lowest, reading.value);
        extent.highest = std::max(extent.highest, reading.value);
    }
    return extent;
}

// Any series text other than the CPU one counts as GPU.
HistorySeries seriesOf(const ChartReading& reading) {
    return reading.series == cpuHistorySeries ? HistorySeries::cpu : HistorySeries::gpu;
}

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Anything finer than a millisecond is cut off, not rounded.
qint64 milliseconds(Date date) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// The groups of at least two points as polylines, mapped by `place`.
template <typename Place>
std::vector<PlotPolyline> polylines(const std::vector<ChartReading>& readings, Place place) {
    std::vector<PlotPolyline> lines;
    for (const auto& group : historySegments(readings)) {
        if (group.size() < 2) continue;
        // The readings of a group share one segment, and a segment belongs to one series, so the
        // first reading can speak for the whole line.
        PlotPolyline line{seriesOf(readings[group.front()]), {}};
        line.points.reserve(group.size());
        for (std::size_t index : group) line.points.push_back(place(readings[index]));
        lines.push_back(std::move(line));
    }
    return lines;
}

// "CPU" and "GPU" side by side from `x`, each a square mark (centred on the text line) and its title.
std::vector<PlotLegendEntry> legendEntries(double x, double y, double markSize, const PlotTextMetrics& metrics) {
    const double height = metrics.height(PlotFont::legend);
    std::vector<PlotLegendEntry> entries;
    for (auto [series, name] :
         {std::pair{HistorySeries::cpu, cpuHistorySeries}, {HistorySeries::gpu, gpuHistorySeries}}) {
        QString title = QString::fromStdString(localized(name));
        double titleWidth = metrics.width(title, PlotFont::legend);
        // The mark is centred by half the height left over: a mark of 7 in a text line of 14
        // starts 3.5 lower. The legacy look passes the line height as the mark size, which makes
        // this offset zero.
        PlotLegendEntry entry{series, QRectF(x, y + (height - markSize) / 2, markSize, markSize), {}};
        entry.title = {title, QRectF(x + markSize + legendMarkGap, y, titleWidth, height),
                       Qt::AlignLeft | Qt::AlignVCenter, PlotFont::legend};
        entries.push_back(std::move(entry));
        // The spacing is added after the last entry too, so x ends beyond the legend. legendWidth
        // therefore measures from the frames.
        x += markSize + legendMarkGap + titleWidth + legendSpacing;
    }
    return entries;
}

double legendWidth(const std::vector<PlotLegendEntry>& entries) {
    return entries.empty() ? 0 : entries.back().title.frame.right() - entries.front().mark.left();
}

// Stacks the plot, the time row and the legend from top to bottom, with the value labels to the
// right of the plot. It needs no special case for an empty list, because the scale then supplies
// usable default limits.
HistoryPlotGeometry legacyHistoryPlotGeometry(const HistoryPlotInput& input, const PlotTextMetrics& metrics) {
    const auto& readings = *input.readings;
    const LegacyHistoryPlotScale scale = legacyHistoryPlotScale(readings, input.now);
    const double axisHeight = metrics.height(PlotFont::axis);
    const double legendHeight = metrics.height(PlotFont::legend);

    const QString upperText = legacyHistoryPlotValueLabel(scale.upper, input.unit);
    const QString lowerText = legacyHistoryPlotValueLabel(scale.lower, input.unit);
    const double labelWidth =
        std::max(metrics.width(upperText, PlotFont::axis), metrics.width(lowerText, PlotFont::axis));
    // The plot gets what the texts leave over: a width of 300 with labels 30 wide gives 300 - 6 -
    // 30 = 264. The lower bound of zero keeps a very small widget from producing a rectangle of
    // negative size.
    const double plotWidth = std::max(0.0, input.width - plainLabelSpacing - labelWidth);
    const double plotHeight = std::max(0.0, input.height - legendHeight - axisHeight - 2 * plainStackSpacing);

    HistoryPlotGeometry geometry;
    geometry.plotArea = QRectF(0, 0, plotWidth, plotHeight);
    // These lines sit at fixed fractions of the height, whatever the values are; only the top and
    // bottom ones get a label.
    for (double fraction : {0.0, 0.5, 1.0})
        geometry.gridLines.emplace_back(0, plotHeight * fraction, plotWidth, plotHeight * fraction);
    geometry.lines =
        polylines(readings, [&](const ChartReading& reading) { return scale.position(reading, plotWidth, plotHeight); });

    const double labelX = plotWidth + plainLabelSpacing;
    geometry.labels.push_back({upperText, QRectF(labelX, 0, labelWidth, axisHeight), Qt::AlignHCenter | Qt::AlignTop});
    geometry.labels.push_back(
        {lowerText, QRectF(labelX, plotHeight - axisHeight, labelWidth, axisHeight), Qt::AlignHCenter | Qt::AlignBottom});

    const double timeY = plotHeight + plainStackSpacing;
    const QString startText = QDateTime::fromMSecsSinceEpoch(milliseconds(scale.start), input.zone).toString(u"HH:mm:ss");
    const QString endText = QDateTime::fromMSecsSinceEpoch(milliseconds(scale.end), input.zone).toString(u"HH:mm:ss");
    const double startWidth = metrics.width(startText, PlotFont::axis);
    const double endWidth = metrics.width(endText, PlotFont::axis);
    // The time row uses the full input width, so the last time ends below the value labels and not
    // at the plot's right edge.
    geometry.labels.push_back({startText, QRectF(0, timeY, startWidth, axisHeight), Qt::AlignLeft | Qt::AlignVCenter});
    geometry.labels.push_back(
        {endText, QRectF(input.width - endWidth, timeY, endWidth, axisHeight), Qt::AlignRight | Qt::AlignVCenter});

    const double legendY = timeY + axisHeight + plainStackSpacing;
    // The legend's total width is known only once its entries exist, so they are laid out from
    // zero and then moved together. A legend of 80 in a width of 300 moves by 110; one wider than
    // the input moves left and sticks out equally on both sides.
    geometry.legend = legendEntries(0, legendY, legendHeight, metrics);
    const double shift = (input.width - legendWidth(geometry.legend)) / 2;
    for (auto& entry : geometry.legend) {
        entry.mark.translate(shift, 0);
        entry.title.frame.translate(shift, 0);
    }
    return geometry;
}

// Works upwards from the bottom edge: legend, time row, then the plot area in what remains.
// Without a finite reading it returns just the legend and the plot area, so the frame of the chart
// stays in place while data is awaited.
HistoryPlotGeometry modernChartGeometry(const HistoryPlotInput& input, const PlotTextMetrics& metrics) {
    const auto& readings = *input.readings;
    const double axisHeight = metrics.height(PlotFont::axis);
    const double legendHeight = metrics.height(PlotFont::legend);

    HistoryPlotGeometry geometry;
    const double legendY = input.height - legendHeight;
    geometry.legend = legendEntries(0, legendY, chartDotSize, metrics);
    const double timeY = legendY - chartLegendGap - axisHeight;

    const Extent extent = extentOf(readings);
    const bool any = extent.any;
    const Date start = extent.start, end = extent.end;
    const std::vector<double> values = any ? chartValueMarks(extent.lowest, extent.highest) : std::vector<double>{};
    // Enough decimals to tell the marks apart.
    int decimals = 0;
    // Marks 0.5 apart give -log10(0.5) = 0.3, rounded up to one decimal; marks 20 apart give a
    // negative number, clamped to none. The small subtraction keeps a difference a hair below 0.1
    // from asking for a second decimal.
    if (values.size() > 1)
        decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(values[1] - values[0]) - 1e-9)), 0, 6);
    const QString unit = qText(input.unit);
    std::vector<QString> valueTexts;
    double labelWidth = 0;
    for (double value : values) {
        valueTexts.push_back(input.locale.toString(value, 'f', decimals) + unit);
        labelWidth = std::max(labelWidth, metrics.width(valueTexts.back(), PlotFont::axis));
    }

    // Value labels are centred on their grid lines, so the topmost one needs half its height above
    // the plot area.
    const double top = axisHeight / 2;
    const double right = std::max(0.0, input.width - labelWidth - chartTickLength - chartTickGap);
    const double bottom = std::max(top, timeY - 2);
    geometry.plotArea = QRectF(0, top, right, bottom - top);
    if (!any) return geometry;

    const double low = values.front();
    // The lower bounds here and for the seconds prevent a division by zero. A single reading has
    // equal start and end dates and lands on the left edge.
    const double span = std::max(values.back() - low, 1e-9);
    const double seconds = std::max(secondsBetween(start, end), 1.0);
    const QRectF area = geometry.plotArea;
    // Screen y grows downwards, hence the subtraction from the bottom. With marks from 40 to 60, a
    // value of 45 lies a quarter of the height above the bottom edge.
    auto yOf = [&](double value) { return area.bottom() - (value - low) / span * area.height(); };
    auto xOf = [&](Date date) { return area.left() + secondsBetween(start, date) / seconds * area.width(); };

    for (std::size_t i = 0; i < values.size(); ++i) {
        const double y = yOf(values[i]);
        geometry.gridLines.emplace_back(area.left(), y, area.right(), y);
        geometry.ticks.emplace_back(area.right(), y, area.right() + chartTickLength, y);
        geometry.labels.push_back(
            {valueTexts[i],
             QRectF(area.right() + chartTickLength + chartTickGap, y - axisHeight / 2, labelWidth, axisHeight),
             Qt::AlignLeft | Qt::AlignVCenter});
    }
    for (Date mark : chartTimeMarks(start, end, input.zone)) {
        const QString text = chartTimeLabel(mark, input.locale, input.zone);
        const double width = metrics.width(text, PlotFont::axis);
        // Centres the label under its mark but keeps it inside the input's width, so labels near
        // an edge may sit off centre. The inner maximum matters when the text is wider than the
        // input, as std::clamp requires an upper bound no smaller than the lower one.
        const double x = std::clamp(xOf(mark) - width / 2, 0.0, std::max(0.0, input.width - width));
        geometry.labels.push_back({text, QRectF(x, timeY, width, axisHeight), Qt::AlignHCenter | Qt::AlignVCenter});
    }
    geometry.lines =
        polylines(readings, [&](const ChartReading& reading) { return QPointF(xOf(reading.date), yOf(reading.value)); });
    return geometry;
}

} // namespace

std::vector<std::vector<std::size_t>> historySegments(const std::vector<ChartReading>& readings) {
    std::vector<std::size_t> order;
    order.reserve(readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i)
        if (std::isfinite(readings[i].value)) order.push_back(i);
    // Segments compare as text, so "CPU-10" sorts before "CPU-2". That affects only the drawing
    // order; the grouping below just needs equal segments to be adjacent.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (int c = readings[a].segment.compare(readings[b].segment); c != 0) return c < 0;
        return readings[a].date < readings[b].date;
    });
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t index : order) {
        // Because equal segments are adjacent after the sort, comparing with the first reading of
        // the newest group is enough to detect a new one.
        if (groups.empty() || readings[groups.back().front()].segment != readings[index].segment) groups.emplace_back();
        groups.back().push_back(index);
    }
    return groups;
}

// Maps the lower limit to the bottom edge and the upper one to the top: with limits 39 and 61, a
// value of 50 in a height of 168 gives y = 84. The minimum divisors of 1 cover a time span of
// zero.
QPointF LegacyHistoryPlotScale::position(const ChartReading& reading, double width, double height) const {
    const double x = secondsBetween(start, reading.date) / std::max(secondsBetween(start, end), 1.0) * width;
    const double y = (1 - (reading.value - lower) / std::max(upper - lower, 1.0)) * height;
    return {x, y};
}

LegacyHistoryPlotScale legacyHistoryPlotScale(const std::vector<ChartReading>& readings, Date now) {
    const Extent extent = extentOf(readings);
    if (!extent.any) return {now, now, -1, 1};
    // The margin of 1 keeps the lines off the plot's edges and gives constant data a height: a
    // steady 50 yields limits 49 and 51 and runs through the middle.
    return {extent.start, extent.end, extent.lowest - 1, extent.highest + 1};
}

// Only the text is rounded; the plot is still scaled with the exact limit, so an upper limit of
// 61.4 reads 61.
QString legacyHistoryPlotValueLabel(double value, std::string_view unit) {
    return QString::fromStdString(L("%lld", static_cast<long long>(std::llround(value)))) + qText(unit);
}

// For 41.3 to 58.9 half the span is 8.8, which rounds up to a step of 10 and gives the marks 40,
// 50 and 60. The outer marks enclose the data, so the axis can run from the first to the last.
// Non-finite or reversed limits give no marks.
std::vector<double> chartValueMarks(double lowest, double highest) {
    if (!std::isfinite(lowest) || !std::isfinite(highest) || highest < lowest) return {};
    // A flat range would lead to the logarithm of zero below. Widened by 1 on each side, a steady
    // 50 gets the marks 49, 50 and 51.
    if (highest - lowest < 1e-9) {
        lowest -= 1;
        highest += 1;
    }
    // A round step (1, 2 or 5 times a power of ten) of about half the data's span.
    const double rough = (highest - lowest) / 2;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    const double fraction = rough / power;
    const double step = (fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10) * power;
    // The tolerances absorb division noise: a quotient of 3.9999999999 counts as 4 and does not
    // add a needless mark below the data. The upper end is treated the same way.
    const double first = std::floor(lowest / step + 1e-9);
    const double last = std::ceil(highest / step - 1e-9);
    std::vector<double> marks;
    // Each mark is computed from its whole multiple, so rounding errors do not add up from mark to
    // mark.
    for (double k = first; k <= last; ++k) marks.push_back(k * step);
    return marks;
}

std::vector<Date> chartTimeMarks(Date start, Date end, const QTimeZone& zone) {
    if (end < start) return {};
    const double span = secondsBetween(start, end);
    // Equal dates leave no span to divide, so the one mark is that date itself, unrounded.
    if (span <= 0) return {start};
    // Round times of the local clock: shift into local seconds, step, shift back.
    const double offset = zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(milliseconds(start), zone));
    // The zone's offset at the start is used for the whole span. Adding it makes long steps fall
    // on local hours: a six-hour step gives 00:00, 06:00, 12:00 and 18:00 local time, not UTC.
    const double localStart = std::chrono::duration<double>(start.time_since_epoch()).count() + offset;
    auto firstMark = [&](double step) { return std::ceil(localStart / step) * step; };
    // How many marks a step gives, counted without making them.
    auto countEvery = [&](double step) {
        // The tolerance lets a mark that falls exactly on the end count despite rounding. The loop
        // that creates the marks uses the same one, so both agree.
        const double last = std::floor((localStart + span + 1e-6) / step) * step;
        const double first = firstMark(step);
        return last < first ? 0.0 : std::round((last - first) / step) + 1;
    };
    // The step whose marks come nearest to three; the longer one of two as near. Past the table, a
    // multiple of its longest step keeps any span to a few marks.
    static constexpr double day = 86400;
    static constexpr double steps[] = {1,       2,       5,        10,       15,       20,        30,
                                       60,      120,     180,      240,      300,      600,       900,
                                       1200,    1800,    3600,     7200,     21600,    43200,     day,
                                       2 * day, 7 * day, 14 * day, 30 * day, 90 * day, 180 * day, 365 * day};
    constexpr double longest = steps[std::size(steps) - 1];
    auto distance = [](double count) { return std::abs(count - 3); };
    double best = 0, bestCount = 0;
    // Steps must be offered from short to long, because an equal distance replaces the earlier
    // choice. For 14:05:09 to 14:07:09, a step of 30 s gives four marks and 60 s gives two; both
    // are one away from three, so 60 s wins with 14:06:00 and 14:07:00.
    auto consider = [&](double step) {
        const double count = countEvery(step);
        if (best == 0 || distance(count) <= distance(bestCount)) {
            best = step;
            bestCount = count;
        }
    };
    for (double step : steps) {
        consider(step);
        // Once a step exceeds the span, longer ones come no nearer to three marks.
        if (span / step < 1) break;
    }
    // Ten years are 3650 days, or 3.33 times three longest steps; rounded up, that makes a step of
    // 4 * 365 days.
    if (span / longest > 3) consider(longest * std::ceil(span / (3 * longest)));

    std::vector<Date> marks;
    // Each mark is placed by its distance from the start, which undoes the shift into local time
    // without subtracting the offset again.
    for (double local = firstMark(best); local - localStart <= span + 1e-6; local += best)
        marks.push_back(addingSeconds(start, local - localStart));
    return marks;
}

// Adds seconds to the locale's own pattern, so its hour style and day-period text survive: "h:mm
// AP" becomes "h:mm:ss AP". A pattern that already has seconds, or has no "mm", stays as it is.
QString chartTimeLabel(Date date, const QLocale& locale, const QTimeZone& zone) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (!format.contains(u's')) {
        const qsizetype minutes = format.indexOf(u"mm");
        if (minutes >= 0) format.insert(minutes + 2, u":ss");
    }
    return locale.toString(QDateTime::fromMSecsSinceEpoch(milliseconds(date), zone), format);
}

HistoryPlotGeometry historyPlotGeometry(HistoryLook look, const HistoryPlotInput& input, const PlotTextMetrics& metrics) {
    // Static, so the pointer stored in the copied input remains valid throughout the builder's
    // work.
    static const std::vector<ChartReading> none;
    HistoryPlotInput resolved = input;
    if (!resolved.readings) resolved.readings = &none;
    return look == HistoryLook::modernChart ? modernChartGeometry(resolved, metrics)
                                            : legacyHistoryPlotGeometry(resolved, metrics);
}

} // namespace ostrel
