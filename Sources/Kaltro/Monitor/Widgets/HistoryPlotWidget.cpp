/*
 * Paints the temperature plot from a cached layout. New readings or a new size discard the layout,
 * and the next call of plotGeometry, usually from painting, computes it again for the current
 * look, size, locale and time zone. A change of appearance alters colours alone, so it repaints
 * with the layout kept. Positions come from historyPlotGeometry; the code here supplies text
 * measurements and chooses pens, fonts and colours.
 */
#include "Kaltro/Monitor/Widgets/HistoryPlotWidget.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Monitor/Widgets/HistoryColors.hpp"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>

namespace ostrel {

namespace {

// Used both for measuring and for drawing, so the text is painted in the font its layout was
// computed with. Changing it in one place only would shift labels against their frames.
QFont plotFont(PlotFont font) {
    QFont f = QApplication::font();
    f.setPixelSize(font == PlotFont::axis ? 9 : 10);
    f.setWeight(QFont::Normal);
    return f;
}

} // namespace

HistoryPlotWidget::HistoryPlotWidget(HistoryLook look, QWidget* parent) : QWidget(parent), look_(look) {
    setFixedHeight(plotHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (look_ == HistoryLook::legacyHistoryPlot)
        setAccessibleName(QString::fromStdString(localized("CPU and GPU temperature history")));
}

void HistoryPlotWidget::setReadings(std::vector<ChartReading> readings, std::string unit, Date now) {
    readings_ = std::move(readings);
    unit_ = std::move(unit);
    now_ = now;
    // Only marks the layout as outdated; several calls before the next paint cost one computation.
    geometry_.reset();
    update();
}

void HistoryPlotWidget::setDarkAppearance(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    update();
}

const HistoryPlotGeometry& HistoryPlotWidget::plotGeometry() {
    if (!geometry_) {
        const QFontMetricsF axis(plotFont(PlotFont::axis));
        const QFontMetricsF legend(plotFont(PlotFont::legend));
        // The callbacks refer to the two local metrics objects, so they must not be used after
        // this function returns.
        PlotTextMetrics metrics{[&](const QString& text, PlotFont font) {
                                    return (font == PlotFont::axis ? axis : legend).horizontalAdvance(text);
                                },
                                [&](PlotFont font) { return (font == PlotFont::axis ? axis : legend).height(); }};
        HistoryPlotInput input{&readings_, unit_,     static_cast<double>(width()), static_cast<double>(height()),
                               now_,       QLocale(), QTimeZone::systemTimeZone()};
        geometry_ = historyPlotGeometry(look_, input, metrics);
        // Counts computed layouts, not calls: a repaint from the cache leaves it unchanged.
        ++builds_;
    }
    return *geometry_;
}

void HistoryPlotWidget::paintEvent(QPaintEvent*) {
    const HistoryPlotGeometry& geometry = plotGeometry();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // Grid and ticks are drawn first, so that the temperature lines lie on top of them.
    QPen gridPen(HistoryColors::grid(dark_), 0.5);
    painter.setPen(gridPen);
    for (const QLineF& line : geometry.gridLines) painter.drawLine(line);
    for (const QLineF& tick : geometry.ticks) painter.drawLine(tick);

    QPen linePen(Qt::black, HistoryColors::lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Each polyline reuses one pen and changes just its colour; setPen must follow setColor
    // because the painter keeps its own copy.
    for (const PlotPolyline& line : geometry.lines) {
        linePen.setColor(HistoryColors::series(line.series, dark_));
        painter.setPen(linePen);
        painter.drawPolyline(line.points.data(), static_cast<int>(line.points.size()));
    }

    // Sets font and pen on each call, so a label does not depend on what was drawn before it.
    auto drawLabel = [&](const PlotLabel& label, const QColor& color) {
        painter.setFont(plotFont(label.font));
        painter.setPen(color);
        painter.drawText(label.frame, static_cast<int>(label.alignment) | Qt::TextSingleLine, label.text);
    };
    const QColor secondary = HistoryColors::secondaryText(dark_);
    for (const PlotLabel& label : geometry.labels) drawLabel(label, secondary);

    const QColor legendText = look_ == HistoryLook::legacyHistoryPlot ? HistoryColors::primaryText(dark_) : secondary;
    for (const PlotLegendEntry& entry : geometry.legend) {
        const QColor color = HistoryColors::series(entry.series, dark_);
        if (look_ == HistoryLook::modernChart) {
            // Without a pen the dot is pure fill and gets no outline. The brush is cleared again
            // so that it does not carry over to later shapes.
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(entry.mark);
            painter.setBrush(Qt::NoBrush);
        } else {
            // The "minus" mark: a short bar across the middle.
            const QRectF m = entry.mark;
            // The bar covers the middle 60 % of the mark: for one 10 wide it runs from 2 to 8, and
            // the round caps add half the line width at each end.
            painter.setPen(QPen(color, HistoryColors::lineWidth, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(m.left() + m.width() * 0.2, m.center().y()),
                             QPointF(m.right() - m.width() * 0.2, m.center().y()));
        }
        drawLabel(entry.title, legendText);
    }
}

void HistoryPlotWidget::resizeEvent(QResizeEvent* event) {
    // The layout was computed for the old width and height. No update() is needed here, as Qt
    // repaints a resized widget itself.
    geometry_.reset();
    QWidget::resizeEvent(event);
}

} // namespace ostrel
