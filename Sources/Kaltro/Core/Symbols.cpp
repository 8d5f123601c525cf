/*
 * Finds a drawing by name in the compiled-in SVG set, renders it and recolours it. Names go
 * through the fallback rule before rendering, so an unknown name still yields a picture, whereas
 * asking for the source of an unknown name yields nothing. Icons and direct painting both rest on
 * the one image function, which works in points and takes the pixel density separately.
 */
#include "Kaltro/Core/Symbols.hpp"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

// The drawings live in a resource of this static library; nothing else refers to it, so it is
// registered by hand before first use.
static void registerSymbolResources() { Q_INIT_RESOURCE(Symbols); }

namespace ostrel {

namespace {

constexpr std::array<std::string_view, 32> symbolNames{
    "thermometer.medium",
    "thermometer",
    "fan",
    "wind",
    "menubar.rectangle",
    "rectangle",
    "cpu",
    "memorychip",
    "info.circle",
    "clock",
    // The monitor window's.
    "square.grid.2x2",
    "square.3.layers.3d",
    "battery.100percent",
    "internaldrive",
    "gearshape.2",
    "hand.raised",
    "power",
    "bolt",
    "wifi",
    "ellipsis.circle",
    "xmark",
    "waveform.path.ecg",
    "gearshape",
    "checkmark.circle.fill",
    "minus.circle.fill",
    "info.circle.fill",
    "minus",
    // The settings window's tabs.
    "app",
    "bubble",
    "doc.text",
    "arrow.triangle.2.circlepath",
    "paintpalette",
};

// Fallbacks are followed one step only: a fallback's own fallback is not looked up.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> fallbacks{{
    {"thermometer.medium", "thermometer"},
    {"fan", "wind"},
    {"menubar.rectangle", "rectangle"},
    {"cpu", "rectangle"},
    {"memorychip", "rectangle"},
}};

constexpr std::string_view lastResort = "info.circle";

// The function-local static makes registration happen once, even when several threads ask for
// their first drawing together.
void ensureResources() {
    static const bool registered = [] {
        registerSymbolResources();
        return true;
    }();
    (void)registered;
}

// The drawing's own box fitted into `rect`, keeping its proportions, centred.
QRectF fitted(const QSizeF& drawing, const QRectF& rect) {
    // An empty box has no proportions to keep, so the target is used whole. Otherwise a 20 by 10
    // drawing in a 16 by 16 target becomes 16 by 8, placed 4 below the top.
    if (drawing.isEmpty()) return rect;
    const QSizeF size = drawing.scaled(rect.size(), Qt::KeepAspectRatio);
    return {rect.x() + (rect.width() - size.width()) / 2, rect.y() + (rect.height() - size.height()) / 2, size.width(),
            size.height()};
}

} // namespace

bool hasSymbol(std::string_view name) {
    return std::find(symbolNames.begin(), symbolNames.end(), name) != symbolNames.end();
}

std::string availableSymbolName(std::string_view name) {
    return availableSymbolName(name, [](std::string_view symbol) { return hasSymbol(symbol); });
}

std::string availableSymbolName(std::string_view name, const std::function<bool(std::string_view)>& has) {
    if (has(name)) return std::string(name);
    for (const auto& [symbol, fallback] : fallbacks)
        if (symbol == name && has(fallback)) return std::string(fallback);
    return std::string(lastResort);
}

QByteArray symbolSource(std::string_view name) {
    // The name becomes part of a resource path, so only names from the table get that far.
    if (!hasSymbol(name)) return {};
    ensureResources();
    QFile file(QStringLiteral(":/symbols/") + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
               QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

QImage symbolImage(std::string_view name, QSizeF size, const QColor& color, double scale) {
    // Written as a negation so that a NaN scale is refused too.
    if (!(scale > 0) || size.isEmpty()) return {};
    // Rounded up so that a fractional size loses no edge: 15 points at 1.25 give 18.75, hence 19
    // pixels.
    QImage image(static_cast<int>(std::ceil(size.width() * scale)), static_cast<int>(std::ceil(size.height() * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return image;
    image.fill(Qt::transparent);
    // Must be set before the painter is opened: from then on the painter's coordinates are points,
    // and `box` covers the image at any scale.
    image.setDevicePixelRatio(scale);
    QSvgRenderer renderer(symbolSource(availableSymbolName(name)));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, size.width(), size.height());
    renderer.render(&painter, fitted(renderer.viewBoxF().size(), box));
    // Every drawn pixel takes the colour and keeps its coverage.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(box, color);
    return image;
}

void drawSymbol(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& color) {
    const QTransform transform = painter.worldTransform();
    const double deviceRatio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The lengths of the transform's two rows are its stretch along each axis, which a rotation
    // leaves unchanged. The larger one sets the resolution, so a zoom of 1.5 on a display of ratio
    // 2 renders at 3 pixels per point.
    const double scale = deviceRatio * std::max(std::hypot(transform.m11(), transform.m12()),
                                                std::hypot(transform.m21(), transform.m22()));
    // A transform that collapses everything to zero gives no usable scale, so 1 stands in.
    const QImage image = symbolImage(name, rect.size(), color, scale > 0 ? scale : 1.0);
    if (!image.isNull()) painter.drawImage(rect, image);
}

QIcon symbolIcon(std::string_view name, const QColor& color, QSizeF size) {
    QIcon icon;
    for (double scale : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(symbolImage(name, size, color, scale)));
    return icon;
}

} // namespace ostrel
