/*
 * Paints level bars and fan blocks from state handed in beforehand. Both setState() methods return
 * early when nothing changed; otherwise they store the new state and request a repaint, and the
 * paint events work from what is stored. The bar's drawing is a static function over a painter and
 * a rectangle, so the fan block draws its bar without a child widget.
 */
#include "Kaltro/Monitor/Widgets/ReadingWidgets.hpp"

#include "Kaltro/Core/ViewHelpers.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>

namespace ostrel {

QColor qColor(const Rgba& rgba) {
    return QColor::fromRgbF(float(rgba.red), float(rgba.green), float(rgba.blue), float(rgba.alpha));
}

ReadingBar::ReadingBar(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void ReadingBar::setState(std::optional<double> fraction, std::optional<double> peak, const QColor& fill,
                          ColorScheme scheme) {
    // Two empty optionals compare equal, so a bar that stays without a reading causes no repaints.
    if (fraction == fraction_ && peak == peak_ && fill == fill_ && scheme == scheme_) return;
    fraction_ = fraction;
    peak_ = peak;
    fill_ = fill;
    scheme_ = scheme;
    update();
}

void ReadingBar::paint(QPainter& painter, const QRectF& rect, std::optional<double> fraction, std::optional<double> peak,
                       const QColor& fill, ColorScheme scheme) {
    // The geometry counts from the bar's own left edge, so rect.left() is added to the peak
    // position below.
    const ReadingBarGeometry geometry = readingBarGeometry(rect.width(), fraction, peak);
    const Rgba primary = FanControlColors::primary(scheme);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath clip;
    clip.addRoundedRect(rect, 1.5, 1.5);
    // This replaces a clip the caller had set, until restore() brings it back.
    painter.setClipPath(clip);
    // Dividing by primary's own alpha makes up for it: at alpha 0.5 the factor is 0.26, and 0.26 *
    // 0.5 is 0.13 again. The peak mark does the same with 0.5.
    painter.fillRect(rect, qColor(primary.withOpacity(0.13 / primary.alpha)));
    if (geometry.fillWidth) painter.fillRect(QRectF(rect.left(), rect.top(), *geometry.fillWidth, rect.height()), fill);
    if (geometry.peakX)
        painter.fillRect(QRectF(rect.left() + *geometry.peakX, rect.top(), peakMarkWidth, rect.height()),
                         qColor(primary.withOpacity(0.5 / primary.alpha)));
    painter.restore();
}

void ReadingBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), fraction_, peak_, fill_, scheme_);
}

ReferenceFanRow::ReferenceFanRow(QWidget* parent) : QWidget(parent) {
    // A plain QWidget has no size hint, so with the fixed vertical policy this minimum is what
    // gives the row its height in a layout.
    setMinimumHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ReferenceFanRow::setState(const FanRowState& state, ColorScheme scheme) {
    if (state == state_ && scheme == scheme_) return;
    state_ = state;
    scheme_ = scheme;
    // Tooltips detect rich text by themselves; the conversion escapes markup so the help shows
    // literally.
    setToolTip(Qt::convertFromPlainText(QString::fromStdString(state.help)));
    setAccessibleName(QString::fromStdString(state.name + ", " + state.speed));
    update();
}

// The text column takes 100 and the gap 10. A 300 wide row gets a bar of 190; below 110 the width
// stops at 0 instead of going negative.
QRectF ReferenceFanRow::barRect() const { return {110, 0, std::max(0.0, width() - 110.0), 16}; }

void ReferenceFanRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const QColor primary = qColor(FanControlColors::primary(scheme_));
    const QColor secondary = qColor(FanControlColors::secondary(scheme_));

    QFont nameFont = font();
    nameFont.setPixelSize(13);
    painter.setFont(nameFont);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetricsF nameMetrics(nameFont);
    painter.drawText(QRectF(0, 0, 100, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     nameMetrics.elidedText(QString::fromStdString(state_.name), Qt::ElideMiddle, 100));

    QFont speedFont = monospacedDigitFont(font());
    speedFont.setPixelSize(11);
    speedFont.setWeight(QFont::DemiBold);
    painter.setFont(speedFont);
    // The pen set for the name still applies here. The offset follows the measured name height, so
    // the two lines keep a gap of 7.
    painter.drawText(QRectF(0, nameMetrics.height() + 7, 100, QFontMetricsF(speedFont).height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromStdString(state_.speed));

    const QRectF bar = barRect();
    // Fan bars carry no peak mark. paint() restores the painter, so the settings made here survive
    // it.
    ReadingBar::paint(painter, bar, state_.fraction, std::nullopt, qColor(color(state_.barColor, scheme_)), scheme_);

    QFont rangeFont = monospacedDigitFont(font());
    rangeFont.setPixelSize(10);
    painter.setFont(rangeFont);
    // The bar ends at 16, so this line starts at 22. Its three texts share one rectangle and are
    // kept apart by alignment alone.
    const QRectF range(bar.left(), bar.bottom() + 6, bar.width(), QFontMetricsF(rangeFont).height());
    painter.setPen(primary);
    painter.drawText(range, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromStdString(state_.lowest));
    painter.drawText(range, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                     QString::fromStdString(state_.maximum));
    painter.setPen(secondary);
    painter.drawText(range, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                     QString::fromStdString(state_.minimum));
}

} // namespace ostrel
