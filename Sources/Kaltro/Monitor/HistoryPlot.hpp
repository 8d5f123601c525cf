#pragma once

// Geometry of the two looks of the temperature-history plot, from the readings and a size:
// - the modern chart: a value axis fitted to the data with about three marks on the trailing side
//   (grid line, tick, label), about three time-of-day marks below, the legend at the bottom
//   leading edge;
// - the legacy history plot, drawn with plain paths: both series scaled into one area between the
//   lowest value − 1 and the highest + 1, three grid lines, the two extreme values on the trailing
//   side, the first and last time below, the legend centred under them.
// Every segment is one polyline, so a break in a line is never bridged. Segments of a single point
// draw nothing and are left out.
//
// Plain values without fonts or colours: the widget measures text through `PlotTextMetrics` and
// paints the result. Main thread (it formats with the locale and time zone given).

#include "Kaltro/Monitor/HistoryReadings.hpp"

#include <QLineF>
#include <QLocale>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <vector>

namespace ostrel {

enum class HistoryLook { modernChart, legacyHistoryPlot };
enum class HistorySeries { cpu, gpu };
// The two text sizes of the plot: axis labels and the legend.
enum class PlotFont { axis, legend };

struct PlotTextMetrics {
    std::function<double(const QString& text, PlotFont font)> width;
    std::function<double(PlotFont font)> height;
};

struct PlotLabel {
    QString text;
    QRectF frame;
    Qt::Alignment alignment;
    PlotFont font = PlotFont::axis;

    bool operator==(const PlotLabel&) const = default;
};

struct PlotPolyline {
    HistorySeries series = HistorySeries::cpu;
    std::vector<QPointF> points;
};

struct PlotLegendEntry {
    HistorySeries series = HistorySeries::cpu;
    QRectF mark; // a short line in the legacy plot, a dot in the modern chart
    PlotLabel title;
};

struct HistoryPlotGeometry {
    QRectF plotArea;
    std::vector<QLineF> gridLines;
    std::vector<QLineF> ticks;
    std::vector<PlotPolyline> lines; // in drawing order: later ones paint over earlier ones
    std::vector<PlotLabel> labels;
    std::vector<PlotLegendEntry> legend;
};

// The readings grouped into lines: one group per `segment`, groups in plain string order of the
// segment (so every CPU group comes before every GPU group), readings by date within a group
// (stable). Readings whose value is not finite are left out. Indices into `readings`.
std::vector<std::vector<std::size_t>> historySegments(const std::vector<ChartReading>& readings);

// The shared axes of the legacy history plot.
struct LegacyHistoryPlotScale {
    Date start{};      // earliest reading; `now` without readings
    Date end{};        // latest reading; `start` without readings
    double lower = -1; // lowest value − 1
    double upper = 1;  // highest value + 1

    QPointF position(const ChartReading& reading, double width, double height) const;
};
LegacyHistoryPlotScale legacyHistoryPlotScale(const std::vector<ChartReading>& readings, Date now);
// A value label of the legacy history plot: rounded half away from zero, then the unit ("72°C").
QString legacyHistoryPlotValueLabel(double value, std::string_view unit);

// The value marks of the modern chart: about three round values whose range covers the data.
std::vector<double> chartValueMarks(double lowest, double highest);
// The time marks of the modern chart: about three round times of day within [start, end].
std::vector<Date> chartTimeMarks(Date start, Date end, const QTimeZone& zone);
// Hour, minute and second in the locale's short time form ("2:05:09 PM", "14:05:09").
QString chartTimeLabel(Date date, const QLocale& locale, const QTimeZone& zone);

struct HistoryPlotInput {
    const std::vector<ChartReading>* readings = nullptr;
    std::string_view unit;
    double width = 0;
    double height = 0;
    Date now{};
    QLocale locale;
    QTimeZone zone;
};
HistoryPlotGeometry historyPlotGeometry(HistoryLook look, const HistoryPlotInput& input, const PlotTextMetrics& metrics);

} // namespace ostrel
