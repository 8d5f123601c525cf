/*
 * Paints a fixed sample of the menu over a theme's backdrop. The theme and the widget's palette
 * decide the scheme, the scheme decides the text and line colours, and the backdrop settings are
 * read afresh on each paint, so a change needs no more than a repaint. sizeHint() and paintEvent()
 * walk the same stack of rows with the same font heights and gaps, and the two must be changed
 * together or the sample is cut off or leaves a gap.
 */
#include "Kaltro/MenuBar/MenuAppearancePreview.hpp"

#include "Kaltro/Core/SystemColors.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/MenuBar/MenuPalette.hpp"
#include "Kaltro/MenuBar/MenuRows.hpp"
#include "Kaltro/Model/Localization.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace ostrel {

namespace {

constexpr MenuFont headingFont{13, 700, false};
constexpr MenuFont bodyFont{13, 400, false};
constexpr MenuFont valueFont{13, 600, false};
constexpr double rowPadding = 6;
constexpr double highlightPadding = 4;

double lineHeight() { return std::ceil(QFontMetricsF(bodyFont.qfont()).height()); }

// "Name:" then the value in semibold, from `left`.
void paintRow(QPainter& painter, double left, const QRectF& rect, std::string_view name, std::string_view value,
              const QColor& color) {
    QFont body = bodyFont.qfont();
    QString nameText = localizedText(name);
    painter.setPen(color);
    painter.setFont(body);
    double nameWidth = QFontMetricsF(body).horizontalAdvance(nameText);
    // The extra unit of width leaves slack for rounding in the measured advance, and the value
    // starts 8 after the measured name.
    painter.drawText(QRectF(left, rect.top(), nameWidth + 1, rect.height()), Qt::AlignLeft | Qt::AlignVCenter, nameText);
    painter.setFont(valueFont.qfont());
    // The view need not end in a null character, so the byte length is passed; decoding as UTF-8
    // keeps the degree sign in readings such as 61°C.
    painter.drawText(QRectF(left + nameWidth + 8, rect.top(), rect.right() - left - nameWidth - 8, rect.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(value.data(), static_cast<int>(value.size())));
}

} // namespace

MenuAppearancePreview::MenuAppearancePreview(MenuAppearance theme, QWidget* parent, platform::Appearance* appearance)
    : QWidget(parent), theme_(theme), appearance_(appearance) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString::fromStdString(accessibilityLabel(theme)));
    // Painting uses the constant width and the size hint, not the widget's real size, so a layout
    // must not stretch it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The callback captures this and the pointer is not owned: the appearance has to outlive the
    // widget, and the destructor has to remove the token.
    if (appearance_)
        appearanceToken_ = appearance_->addObserver([this](const platform::AppearanceSettings&) { update(); });
}

MenuAppearancePreview::~MenuAppearancePreview() {
    if (appearance_) appearance_->removeObserver(appearanceToken_);
}

NativeMenuBackdrop MenuAppearancePreview::backdrop() const {
    const platform::AppearanceSettings settings = appearance_ ? appearance_->current() : platform::AppearanceSettings{};
    // It follows the surroundings; it never configures the settings window.
    return NativeMenuBackdrop::make(theme_, std::nullopt, false, settings.reduceTransparency, settings.increaseContrast);
}

ColorScheme MenuAppearancePreview::systemScheme() const {
    // Lightness runs from 0 to 255 and is split in the middle: 127 counts as dark, 128 as light.
    return palette().color(QPalette::Window).lightness() < 128 ? ColorScheme::dark : ColorScheme::light;
}

ColorScheme MenuAppearancePreview::scheme(MenuAppearance theme, ColorScheme systemScheme) {
    if (theme == MenuAppearance::system) return systemScheme;
    return isDark(theme) ? ColorScheme::dark : ColorScheme::light;
}

Rgba MenuAppearancePreview::textColor(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? MenuPalette::white : Rgba{0.10, 0.11, 0.13, 1};
}

std::string MenuAppearancePreview::accessibilityLabel(MenuAppearance theme) {
    return L("Menu appearance preview: %@. Example readings.", title(theme));
}

QSize MenuAppearancePreview::sizeHint() const {
    double heading = std::ceil(QFontMetricsF(headingFont.qfont()).height());
    double line = lineHeight();
    // Six rows with five gaps between them. With heading and line both 16 high, the content is 16
    // + 16 + 1 + 16 + 24 + 16 = 89, and the hint is 28 + 89 + 50 = 167.
    double content = heading + std::max(line, barHeight) + 1 + heading + (line + 2 * highlightPadding) + line;
    return {static_cast<int>(width), static_cast<int>(std::ceil(2 * padding + content + 5 * spacing))};
}

void MenuAppearancePreview::changeEvent(QEvent* event) {
    // The palette feeds systemScheme(), so under the system theme a new palette can turn the
    // sample from light to dark.
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

void MenuAppearancePreview::paintEvent(QPaintEvent*) {
    const ColorScheme drawn = scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF bounds(0, 0, width, sizeHint().height());
    QPainterPath clip;
    clip.addRoundedRect(bounds, cornerRadius, cornerRadius);
    // The clip is set before the backdrop is filled; otherwise its square corners would show
    // outside the rounded outline.
    painter.setClipPath(clip);
    // The backdrop resolves its own scheme from the theme, so it gets the surroundings' scheme and
    // not the drawn one. The last argument keeps the base colour opaque.
    backdrop().paint(painter, bounds, systemScheme(), false);

    const QColor text = MenuPalette::qcolor(textColor(drawn));
    const double inner = width - 2 * padding;
    const double heading = std::ceil(QFontMetricsF(headingFont.qfont()).height());
    const double line = lineHeight();
    double y = padding;

    painter.setPen(text);
    painter.setFont(headingFont.qfont());
    painter.drawText(QRectF(padding, y, inner, heading), Qt::AlignLeft | Qt::AlignVCenter, localizedText("Fans"));
    y += heading + spacing;

    double rowHeight = std::max(line, barHeight);
    painter.setFont(bodyFont.qfont());
    painter.drawText(QRectF(padding, y, inner, rowHeight), Qt::AlignLeft | Qt::AlignVCenter, localizedText("Left Side"));
    // The track ends at the right padding: 14 + 292 - 140 = 166 to 306. The fill covers 84 of 140,
    // or 60 percent.
    QRectF track(padding + inner - barWidth, y + (rowHeight - barHeight) / 2, barWidth, barHeight);
    fillRounded(painter, track, 2, MenuPalette::qcolor(MenuPalette::primary(drawn).withOpacity(0.12)));
    fillRounded(painter, QRectF(track.topLeft(), QSizeF(barFill, barHeight)), 2,
                SystemColors::green.resolved(drawn == ColorScheme::dark));
    y += rowHeight + spacing;

    painter.fillRect(QRectF(padding, y, inner, 1), MenuPalette::qcolor(MenuPalette::primary(drawn).withOpacity(
                                                       drawn == ColorScheme::dark ? 0.2 : 0.14)));
    y += 1 + spacing;

    // The fan row switched the painter to the body font, so the heading font is set again.
    painter.setFont(headingFont.qfont());
    painter.setPen(text);
    painter.drawText(QRectF(padding, y, inner, heading), Qt::AlignLeft | Qt::AlignVCenter, localizedText("Temperatures"));
    y += heading + spacing;

    QRectF highlighted(padding, y, inner, line + 2 * highlightPadding);
    fillRounded(painter, highlighted, 5, MenuPalette::qcolor(MenuPalette::highlight));
    // White in both schemes, because the highlight behind this row does not depend on the scheme.
    paintRow(painter, padding + rowPadding, highlighted, "Efficiency Core 1:", "61°C", Qt::white);
    y += highlighted.height() + spacing;

    paintRow(painter, padding + rowPadding, QRectF(padding, y, inner, line), "Performance Core 1:", "64°C", text);
}

} // namespace ostrel
