/*
 * Draws the status image from temperatures, fan speed, settings and alert phases: an optional
 * thermometer followed by one or two lines of text. Input is first reduced to strings, a fill
 * level, a colour and sizes, and these form a cache key that can return one of the last two images
 * without drawing. On a miss, text and thermometer are painted in black as a mask, the whole mask
 * is tinted, and alerted stretches of text are tinted again. The thermometer's outline is cut once
 * from a symbol, with its column removed so that the level can be drawn live. The cache is
 * unguarded shared state.
 */
#include "Kaltro/Core/FanStatusImage.hpp"

#include "Kaltro/Core/ReadingText.hpp"
#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/Core/SystemColors.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/TemperatureUnit.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace ostrel {

namespace {

// Geometry in points. The layout is given with the origin at the lower left; `flipped` turns a
// rectangle of it into Qt's top-left coordinates.
constexpr double imageHeight = 24;
constexpr double lineHeight = 12;
// In lower-left coordinates, so top() of this rectangle is its lower edge: it spans heights 2 to
// 22.5 of the 24 points.
const QRectF thermometerBox(1, 2, 11.5, 20.5);

// The thermometer box, at y 2 and 20.5 high, lands at 24 - 2 - 20.5 = 1.5 from the top.
QRectF flipped(const QRectF& rect) {
    return {rect.x(), imageHeight - rect.y() - rect.height(), rect.width(), rect.height()};
}

// The two most recent results and their keys (main thread only): the last one returned, and the
// one returned before it.
std::string cachedKey;
// Two slots let two alternating states be served without redrawing.
std::shared_ptr<const QImage> cachedImage;
std::string previousKey;
std::shared_ptr<const QImage> previousImage;

// Gives the shortest text that reads back as the same double, whatever the locale, so different
// values cannot share a key. 64 characters are ample for that form.
std::string decimal(double value) {
    std::array<char, 64> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

QFont lineFont(double size, double kern) {
    QFont font = QGuiApplication::font();
    // Pixel size counts in the painter's logical units, which the image's device pixel ratio
    // enlarges. The sizes in use, 8 and 9, are whole, so the cast loses nothing.
    font.setPixelSize(static_cast<int>(size));
    font.setWeight(QFont::Medium);
    font.setLetterSpacing(QFont::AbsoluteSpacing, kern);
    font.setKerning(true);
    return font;
}

// Line 0 is drawn with a kern of -0.05, the second line with -0.1.
QFont fontOfLine(std::size_t line, double size) { return lineFont(size, line == 0 ? -0.05 : -0.1); }

QColor phaseColor(StatusAlertPhase phase) {
    return phase == StatusAlertPhase::red ? SystemColors::red.dark : SystemColors::white;
}

// A stretch of one text line with its alert phase. Start and length are QString positions, and
// line indexes both the lines and their boxes.
struct Segment {
    std::size_t line;
    qsizetype start;
    qsizetype length;
    StatusAlertPhase phase;
};

// The comparison is strict: a threshold of 25 accepts alpha 26 and up, and 0 accepts any coverage.
// The coordinates must lie inside the bitmap.
bool alphaAbove(const QImage& bitmap, int x, int y, int threshold) { return qAlpha(bitmap.pixel(x, y)) > threshold; }

} // namespace

double FanStatusImage::scale() {
    // The cast fails without an application or with a console-only one, where asking for a screen
    // is not possible; 2 is then assumed.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        if (const QScreen* screen = QGuiApplication::primaryScreen()) return screen->devicePixelRatio();
    return 2;
}

// Maps the hotter usable reading from 20..100 to 0..1. Missing, non-finite, zero and negative
// readings are ignored, and with none left there is no level. For 59.6 and 48 the hotter rounds to
// 60, giving (60 - 20) / 80 = 0.5; rounding also keeps the cache key steady within a degree.
std::optional<double> FanStatusImage::fillLevel(std::optional<double> cpu, std::optional<double> gpu) {
    std::optional<double> hottest;
    for (const auto& value : {cpu, gpu})
        if (value && std::isfinite(*value) && *value > 0) hottest = hottest ? std::max(*hottest, *value) : *value;
    if (!hottest) return std::nullopt;
    const double m = std::round(*hottest);
    return std::clamp((m - 20) / 80, 0.0, 1.0);
}

// Splits the symbol into connected parts, erases one and crops to the box. Anything but a 64 by 64
// picture with exactly six parts is refused, since the choice of part relies on that structure.
std::optional<QImage> FanStatusImage::outline(const QImage& source) {
    if (source.width() != 64 || source.height() != 64) return std::nullopt;
    QImage bitmap = source.convertToFormat(QImage::Format_ARGB32);
    constexpr int size = 64;

    // Bounding box of the clearly drawn pixels (alpha above 0.1).
    int left = size, right = -1, top = size, bottom = -1;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (alphaAbove(bitmap, x, y, 25)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // Still -1 when no pixel passed the threshold, so the box would be empty.
    if (right < 0) return std::nullopt;

    // Parts: 8-connected pixels of any coverage, found in reading order inside the box.
    std::vector<int> component(size * size, -1);
    std::vector<std::vector<int>> parts;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            if (!alphaAbove(bitmap, x, y, 0) || component[y * size + x] >= 0) continue;
            const int index = static_cast<int>(parts.size());
            std::vector<int> pixels{y * size + x};
            component[y * size + x] = index;
            // The vector doubles as the queue of a flood fill. It grows while being walked, so it
            // is indexed; iterators would be invalidated by push_back.
            for (std::size_t next = 0; next < pixels.size(); ++next) {
                const int px = pixels[next] % size, py = pixels[next] / size;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = px + dx, ny = py + dy;
                        // Neighbours are limited by the bitmap, not by the box, so a part may
                        // include faint pixels outside the box; the final crop removes them.
                        if (nx < 0 || ny < 0 || nx >= size || ny >= size) continue;
                        if (component[ny * size + nx] >= 0 || !alphaAbove(bitmap, nx, ny, 0)) continue;
                        // Marked when queued, not when visited, so a pixel reached from several
                        // neighbours enters once and part sizes stay true.
                        component[ny * size + nx] = index;
                        pixels.push_back(ny * size + nx);
                    }
            }
            parts.push_back(std::move(pixels));
        }
    // Stable, so parts of equal size keep their reading order and the choice of the second one is
    // repeatable.
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    if (parts.size() != 6) return std::nullopt;

    // The second-largest part is the drawing's own column; the renderer draws its own.
    for (int pixel : parts[1]) bitmap.setPixel(pixel % size, pixel / size, 0);
    // Right and bottom are inclusive, hence the + 1: columns 20 to 43 are 24 pixels wide.
    return bitmap.copy(left, top, right - left + 1, bottom - top + 1);
}

const std::optional<QImage>& FanStatusImage::thermometerOutline() {
    // Made once, on the first drawing that needs it. A refusal is remembered too, and the
    // thermometer is then drawn without an outline for the rest of the run.
    static const std::optional<QImage> made = []() -> std::optional<QImage> {
        QImage bitmap(64, 64, QImage::Format_ARGB32_Premultiplied);
        if (bitmap.isNull()) return std::nullopt;
        bitmap.fill(Qt::transparent);
        {
            // The inner block ends the painter before the bitmap is read.
            QPainter painter(&bitmap);
            painter.scale(2, 2);
            drawSymbol(painter, availableSymbolName("thermometer.medium"), QRectF(4, 0, 24, 32), SystemColors::black);
        }
        return outline(bitmap);
    }();
    return made;
}

std::shared_ptr<const QImage> FanStatusImage::make(std::optional<double> cpu, std::optional<double> gpu,
                                                   std::optional<double> rpm, const OstrelSettings* settings,
                                                   bool cpuApproximate, bool gpuApproximate,
                                                   std::optional<double> thermometerCPU,
                                                   std::optional<double> thermometerGPU,
                                                   const StatusIndicatorAlert& alert) {
    static const OstrelSettings defaults;
    const OstrelSettings& s = settings ? *settings : defaults;
    // An approximate reading counts as missing for the text and the colour. The separate
    // thermometer readings are not touched, so the column can still show a level.
    if (cpuApproximate) cpu.reset();
    if (gpuApproximate) gpu.reset();
    const bool vertical = s.textOrder == StatusTextOrder::vertical;

    // Texts, measured in UTF-16 units for the stale segments.
    const QString primaryText =
        s.showPrimaryTemperature ? QString::fromStdString(text(s.temperatureUnit, cpu, s.shorterTitles)) : QString();
    const QString secondText =
        s.showSecondTemperature ? QString::fromStdString(text(s.temperatureUnit, gpu, s.shorterTitles)) : QString();
    QString temperatureText = primaryText;
    if (s.showPrimaryTemperature && s.showSecondTemperature) temperatureText += QStringLiteral(" / ");
    temperatureText += secondText;
    QString fanText;
    if (s.showFanRPM) {
        fanText = QString::fromStdString(rpmText(rpm));
        if (!s.shorterTitles) fanText += QLatin1Char(' ') + QString::fromStdString(localized("RPM"));
    }
    QStringList parts;
    for (const QString& part : {temperatureText, fanText})
        if (!part.isEmpty()) parts << part;
    QStringList lines;
    if (vertical) lines = parts;
    else if (!parts.isEmpty()) lines << parts.join(QStringLiteral("  "));

    // With every text turned off the thermometer is used regardless of its setting, so there is
    // still something to draw.
    const bool thermometer = s.showThermometer || lines.isEmpty();
    const auto level = settings ? fillLevel(thermometerCPU, thermometerGPU) : fillLevel(cpu, gpu);

    QColor color = SystemColors::white;
    if (s.temperatureColors && (cpu || gpu)) {
        // A missing side becomes minus infinity and loses the comparison. The value is not
        // rounded: 94.9 is still orange, 95 is red.
        const double hottest = std::max(cpu.value_or(-INFINITY), gpu.value_or(-INFINITY));
        if (hottest >= 95) color = SystemColors::red.dark;
        else if (hottest >= 80) color = SystemColors::orange.dark;
    }
    const double scale = FanStatusImage::scale();
    const double fontSize = vertical ? 9 : (s.smallerHorizontalFont ? 8 : 9);

    const QString joined = lines.join(QLatin1Char('\n'));
    // A new input that changes the picture has to be added to this key, or an old image would be
    // returned for it. "-1.0" cannot clash with a real level, which lies in 0..1.
    std::string key = joined.toStdString();
    key += thermometer ? "|true|" : "|false|";
    key += level ? decimal(*level) : "-1.0";
    key += "|" + decimal(fontSize) + "|" + (vertical ? "vertical" : "horizontal") + "|" +
           color.name(QColor::HexArgb).toStdString() + "|" + decimal(scale) + "|" + alert.cacheKey();

    if (cachedImage && cachedKey == key) return cachedImage;
    if (previousImage && previousKey == key) {
        // A hit in the older slot swaps the pairs, so the next miss discards the other image.
        std::swap(cachedKey, previousKey);
        std::swap(cachedImage, previousImage);
        return cachedImage;
    }

    // Fonts and glyphs need the application's font database; without it the image stays empty.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Returned without entering the cache, so a blank image is not handed out later under the
        // same key.
        auto empty = std::make_shared<QImage>(static_cast<int>(std::ceil(14 * scale)),
                                              static_cast<int>(std::ceil(imageHeight * scale)),
                                              QImage::Format_ARGB32_Premultiplied);
        empty->fill(Qt::transparent);
        empty->setDevicePixelRatio(scale);
        empty->setText(linesKey, joined);
        return empty;
    }

    double widest = 0;
    for (qsizetype line = 0; line < lines.size(); ++line)
        widest =
            std::max(widest,
                     QFontMetricsF(fontOfLine(static_cast<std::size_t>(line), fontSize)).horizontalAdvance(lines[line]));
    // Vertical text is at least 60 points wide, which keeps the width steady while short readings
    // change. A widest line of 41.3 gives 60 vertically and 42 horizontally; the latter with a
    // thermometer makes 17.5 + 42 + 4 = 63.5 points, or 127 pixels at scale 2.
    const double textWidth = lines.isEmpty() ? 0 : std::max(vertical ? 60.0 : 0.0, std::ceil(widest));
    const double thermometerWidth = thermometer ? 17.5 : 2;
    const double imageWidth = lines.isEmpty() ? 14 : thermometerWidth + textWidth + 4;

    auto image =
        std::make_shared<QImage>(static_cast<int>(std::ceil(imageWidth * scale)),
                                 static_cast<int>(std::ceil(imageHeight * scale)), QImage::Format_ARGB32_Premultiplied);
    if (image->isNull()) {
        // Not cached: the next call tries again.
        QImage fallback = symbolImage("thermometer.medium", {imageHeight, imageHeight}, SystemColors::white, scale);
        fallback.setText(QStringLiteral("Description"), QStringLiteral("Ostrel"));
        fallback.setText(linesKey, joined);
        return std::make_shared<QImage>(std::move(fallback));
    }
    image->fill(Qt::transparent);
    image->setDevicePixelRatio(scale);
    image->setText(linesKey, joined);
    {
        QPainter painter(image.get());
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        painter.translate(0, 0.5);

        // Two device pixels expressed in points. At scale 2 this is 1, so the two-line boxes start
        // at 0 and 12 from the top and meet without overlapping.
        const double d = 2 / scale;
        std::vector<QRectF> boxes;
        if (lines.size() == 1) boxes.push_back(flipped({thermometerWidth, 7 - d, textWidth, lineHeight}));
        else if (lines.size() == 2) {
            boxes.push_back(flipped({thermometerWidth, 13 - d, textWidth, lineHeight}));
            boxes.push_back(flipped({thermometerWidth, 1 - d, textWidth, lineHeight}));
        }
        // Only the coverage of this black matters; the tint below replaces the colour.
        painter.setPen(SystemColors::black);
        for (std::size_t line = 0; line < boxes.size(); ++line) {
            painter.save();
            painter.setClipRect(boxes[line]);
            painter.setFont(fontOfLine(line, fontSize));
            painter.drawText(boxes[line], Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                             lines[static_cast<qsizetype>(line)]);
            painter.restore();
        }

        if (thermometer) {
            const QRectF& b = thermometerBox;
            if (level) {
                // Fractions of the box, measured from its lower edge: the bulb's centre is at x 1
                // + 4.6 = 5.6 and y 24 - (2 + 5.084) = 16.916.
                const QPointF centre(b.left() + 0.4 * b.width(), imageHeight - (b.top() + 0.248 * b.height()));
                const double radius = 0.185 * b.width();
                const double columnWidth = 0.105 * b.width();
                // Level 0.5 puts the top at 24 - (2 + 20.5 * 0.622) = 9.249. Level 0 gives 14.251,
                // still slightly above the bulb, so a short stub remains visible.
                const double columnTop = imageHeight - (b.top() + b.height() * (0.378 + 0.488 * *level));
                QPainterPath fill;
                fill.addEllipse(centre, radius, radius);
                fill.addRoundedRect(QRectF(centre.x() - columnWidth / 2, columnTop, columnWidth, centre.y() - columnTop),
                                    columnWidth / 2, columnWidth / 2);
                // Column and bulb overlap, and the default odd-even rule would leave a hole where
                // they do.
                fill.setFillRule(Qt::WindingFill);
                painter.fillPath(fill, SystemColors::black);
            }
            if (const auto& outlineImage = thermometerOutline()) {
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(flipped(b), *outlineImage);
            }
        }

        // Every drawn pixel of text and thermometer takes the colour and keeps its coverage.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        const QRectF whole(0, 0, imageWidth, imageHeight);
        painter.fillRect(whole, color);

        if (alert.active()) {
            std::vector<Segment> segments;
            if (s.showPrimaryTemperature) segments.push_back({0, 0, primaryText.size(), alert.primary});
            // The + 3 is the length of " / ": after a primary text of 3 units the second starts at
            // 6. It must change together with that separator.
            if (s.showSecondTemperature)
                segments.push_back(
                    {0, s.showPrimaryTemperature ? primaryText.size() + 3 : 0, secondText.size(), alert.secondary});
            if (!fanText.isEmpty()) {
                // In vertical order the fan text has its own line, the first one if there is no
                // temperature. Otherwise it follows the temperatures after the two joining spaces.
                const bool hasTemperature = !temperatureText.isEmpty();
                if (vertical) segments.push_back({hasTemperature ? 1u : 0u, 0, fanText.size(), alert.rpm});
                else segments.push_back({0, hasTemperature ? temperatureText.size() + 2 : 0, fanText.size(), alert.rpm});
            }
            for (const Segment& segment : segments) {
                if (segment.phase == StatusAlertPhase::normal || segment.line >= boxes.size()) continue;
                const QString& line = lines[static_cast<qsizetype>(segment.line)];
                const QFontMetricsF metrics(fontOfLine(segment.line, fontSize));
                // Measured with the same font the line was drawn with, so the clip falls on the
                // drawn characters.
                const double before = metrics.horizontalAdvance(line.left(segment.start));
                const double width = metrics.horizontalAdvance(line.mid(segment.start, segment.length));
                painter.save();
                // Half a point is added on each side so that antialiased glyph edges are
                // recoloured as well.
                painter.setClipRect(
                    QRectF(before + thermometerWidth - 0.5, boxes[segment.line].y(), width + 1, lineHeight));
                // The source-in mode is still in force, so this fill recolours the glyphs inside
                // the clip and leaves the background transparent.
                painter.fillRect(whole, phaseColor(segment.phase));
                painter.restore();
            }
        }
    }

    // The current entry moves down before it is overwritten and the older one is dropped; callers
    // still holding that image keep it alive through their shared pointer.
    previousKey = std::move(cachedKey);
    previousImage = std::move(cachedImage);
    cachedKey = std::move(key);
    cachedImage = image;
    return image;
}

} // namespace ostrel
