/*
 * Turns one fan or sensor reading into display-ready text, colours and bar fill, then paints that
 * as a row of the menu panel. The static make functions take the decisions that depend on
 * freshness, highlight, unit and colour scheme; the paint methods only measure, place and draw the
 * result. Geometry comes from font metrics at paint time, so a row holds no positions. Painting
 * leaves the painter's font and pen changed, so a caller that needs the old ones has to save them.
 */
#include "Kaltro/MenuBar/MenuRows.hpp"

#include "Kaltro/Core/ReadingText.hpp"
#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/Core/SystemColors.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/MenuBar/MenuPalette.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Model/TemperatureReadingPresentation.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace ostrel {

namespace {

Rgba standard(const SystemColors::Pair& pair, ColorScheme scheme) {
    return MenuPalette::rgba(pair.resolved(scheme == ColorScheme::dark));
}

} // namespace

// Uses fillPath, which leaves the painter's own pen and brush alone. Qt caps the radius at half
// the rectangle's width or height, so even a very narrow bar fill stays a valid shape.
void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, color);
}

QFont MenuFont::qfont() const {
    QFont font = QGuiApplication::font();
    // Pixel sizes are whole numbers in Qt, so a fractional size is rounded here.
    font.setPixelSize(static_cast<int>(std::lround(size)));
    font.setWeight(static_cast<QFont::Weight>(weight));
    return monospacedDigits ? monospacedDigitFont(font) : font;
}

// When the reading is not fresh, the speed, share and target are withheld and the fill stays
// empty, while the maximum and minimum still appear in the help text.
FanMenuRow FanMenuRow::make(const FanReading& fan, bool fresh, std::optional<double> minimumRPM, ColorScheme scheme) {
    FanMenuRow row;
    row.name = displayName(fan.name);
    std::optional<double> fraction = fan.speedFraction();
    row.speedLine = rpmText(fresh ? fan.actualRPM : std::nullopt) + localized(" RPM");
    if (fresh && fraction) row.speedLine += " · " + std::to_string(std::lround(*fraction * 100)) + "%";
    row.speedColor = MenuPalette::secondary(scheme);
    if (fresh && fraction) {
        // The ratio below dereferences both RPM values, so this branch relies on speedFraction()
        // giving a value only when both are present.
        row.fill = *fraction;
        // By the unclamped ratio: a fan above its maximum is red, though its bar is full.
        double ratio = *fan.actualRPM / *fan.maximumRPM;
        // Both limits are inclusive: with a maximum of 2000 RPM, 1800 is red, 1500 is yellow and
        // 1499 is green.
        row.fillColor = ratio >= 0.9    ? standard(SystemColors::red, scheme)
                        : ratio >= 0.75 ? standard(SystemColors::yellow, scheme)
                                        : standard(SystemColors::green, scheme);
    }
    row.help = OstrelCopy::fanMode(fan.modeRaw) + localized("\nSpeed range: 0–") + rpmText(fan.maximumRPM) +
               localized(" RPM\nTarget: ") + rpmText(fresh ? fan.targetRPM : std::nullopt) +
               localized(" RPM\nMinimum fan speed: ") + rpmText(minimumRPM) + localized(" RPM");
    return row;
}

// Must add up the same two lines and gap that paint() stacks, or the speed line would run past the
// row. Line heights of 15.2 and 11.6 with the gap of 3 make 29.8, rounded up to 30.
double FanMenuRow::height() {
    return std::ceil(QFontMetricsF(nameFont.qfont()).height() + lineSpacing + QFontMetricsF(speedFont.qfont()).height());
}

void FanMenuRow::paint(QPainter& painter, const QRectF& rect, const Rgba& textColor, ColorScheme scheme) const {
    QFont nameQFont = nameFont.qfont();
    QFont speed = speedFont.qfont();
    double nameHeight = QFontMetricsF(nameQFont).height();
    QRectF nameRect(rect.left(), rect.top(), nameWidth, nameHeight);
    painter.setFont(nameQFont);
    painter.setPen(MenuPalette::qcolor(textColor));
    painter.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(nameQFont).elidedText(QString::fromStdString(name), Qt::ElideRight, nameWidth));
    painter.setFont(speed);
    painter.setPen(MenuPalette::qcolor(speedColor));
    painter.drawText(QRectF(rect.left(), nameRect.bottom() + lineSpacing, nameWidth, QFontMetricsF(speed).height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(speedLine));

    // The bar takes what the text column and gap leave: a row 280 wide has it start 114 from the
    // left and run for 166.
    QRectF bar(rect.left() + nameWidth + spacing, rect.top() + barTop, rect.width() - nameWidth - spacing, barHeight);
    if (bar.width() <= 0) return;
    fillRounded(painter, bar, barRadius, MenuPalette::qcolor(MenuPalette::primary(scheme).withOpacity(trackOpacity)));
    // A fill of zero draws the track alone, just like no fill.
    if (fill && *fill > 0)
        fillRounded(painter, QRectF(bar.topLeft(), QSizeF(bar.width() * *fill, bar.height())), barRadius,
                    MenuPalette::qcolor(fillColor));
}

// The order of the tests matters: highlight wins over everything, then a missing or stale value
// turns grey, then heat decides. The non-finite test must precede the limits, because NaN fails
// both comparisons and would get the normal colour. Limits are in °C whatever unit is displayed,
// so 95 °C is orange in a Fahrenheit row too.
Rgba TemperatureMenuRow::color(const SensorReading& sensor, bool fresh, bool highlighted, ColorScheme scheme, Date now) {
    if (highlighted) return MenuPalette::white;
    std::optional<double> celsius = fresh ? sensor.displayCelsius(now) : std::nullopt;
    if (!celsius || !std::isfinite(*celsius)) return MenuPalette::secondary(scheme);
    if (*celsius >= 100) return standard(SystemColors::red, scheme);
    if (*celsius >= 90) return standard(SystemColors::orange, scheme);
    return scheme == ColorScheme::dark ? MenuPalette::white : MenuPalette::rgb(25, 28, 33);
}

// The same `now` goes to every call, so the value, its colour, the notice and the help text
// describe one moment.
TemperatureMenuRow TemperatureMenuRow::make(const SensorReading& sensor, bool fresh, bool highlighted,
                                            TemperatureUnit unit, ColorScheme scheme, Date now) {
    TemperatureMenuRow row;
    row.name = displayName(sensor.name) + ":";
    row.nameColor = highlighted ? MenuPalette::white : MenuPalette::primary(scheme);
    std::optional<double> celsius = fresh ? sensor.displayCelsius(now) : std::nullopt;
    row.value = celsius ? text(unit, celsius, false) : "—";
    row.valueColor = color(sensor, fresh, highlighted, scheme, now);
    // Set only beside a value, so the clock mark never accompanies the dash.
    if (celsius) row.heldNotice = TemperatureReadingPresentation::heldNotice(sensor, now);
    row.clockColor = highlighted ? MenuPalette::white : MenuPalette::secondary(scheme);
    row.help = OstrelCopy::sensorDetail(sensor, now);
    return row;
}

namespace {

struct TemperatureRowLayout {
    QString name;
    QRectF nameRect;
    QString value;
    QRectF valueRect;
    std::optional<QRectF> clock;
};

// Gives paint() and clockRect() one shared geometry, so the reported mark rectangle is the one
// drawn. The value and mark get their full width first and the name is shortened to fit the rest.
TemperatureRowLayout layoutRow(const TemperatureMenuRow& row, const QRectF& rect) {
    constexpr double spacing = TemperatureMenuRow::spacing;
    TemperatureRowLayout layout;
    QFontMetricsF nameMetrics(TemperatureMenuRow::nameFont.qfont());
    layout.value = QString::fromStdString(row.value);
    double valueWidth = QFontMetricsF(TemperatureMenuRow::valueFont.qfont()).horizontalAdvance(layout.value);
    double clock = QFontMetricsF(TemperatureMenuRow::clockFont.qfont()).height();
    // In a row 200 wide with a 40 wide value and a 12 wide mark, 16 is reserved here and the name
    // gets 200 - 40 - 16 - 4 = 140; without the mark it gets 156.
    double clockRoom = row.heldNotice ? clock + spacing : 0;
    // One line, shortened in the middle, leaving room for the value and the mark.
    double nameRoom = std::max(0.0, rect.width() - valueWidth - clockRoom - spacing);
    layout.name = nameMetrics.elidedText(QString::fromStdString(row.name), Qt::ElideMiddle, nameRoom);
    double nameWidth = nameMetrics.horizontalAdvance(layout.name);
    // The extra unit gives the text slack inside its rectangle. The next item is placed from the
    // unpadded width, so the visible gap stays at `spacing`.
    layout.nameRect = QRectF(rect.left(), rect.top(), nameWidth + 1, rect.height());
    layout.valueRect = QRectF(rect.left() + nameWidth + spacing, rect.top(), valueWidth + 1, rect.height());
    if (row.heldNotice)
        layout.clock =
            QRectF(layout.valueRect.left() + valueWidth + spacing, rect.center().y() - clock / 2, clock, clock);
    return layout;
}

} // namespace

std::optional<QRectF> TemperatureMenuRow::clockRect(const QRectF& rect) const { return layoutRow(*this, rect).clock; }

void TemperatureMenuRow::paint(QPainter& painter, const QRectF& rect) const {
    TemperatureRowLayout layout = layoutRow(*this, rect);
    painter.setFont(nameFont.qfont());
    painter.setPen(MenuPalette::qcolor(nameColor));
    painter.drawText(layout.nameRect, Qt::AlignLeft | Qt::AlignVCenter, layout.name);
    painter.setFont(valueFont.qfont());
    painter.setPen(MenuPalette::qcolor(valueColor));
    painter.drawText(layout.valueRect, Qt::AlignLeft | Qt::AlignVCenter, layout.value);
    if (layout.clock) drawSymbol(painter, "clock", *layout.clock, MenuPalette::qcolor(clockColor));
}

} // namespace ostrel
