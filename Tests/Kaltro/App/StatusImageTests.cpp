/*
 * Checks the image drawn for the status item: its size, text lines, colours, cache, thermometer
 * level and the outline analysis, and then the symbol drawings. A test changes the fixture's
 * settings, calls make and reads the result back pixel by pixel: covered gathers the nearly opaque
 * pixels of an area, and allIn demands that they share one colour. Areas are given in points and
 * multiplied by the scale, so the same expectations serve different pixel densities.
 */
#include "Kaltro/Core/FanStatusImage.hpp"
#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/Core/SystemColors.hpp"
#include "OffscreenApplication.hpp"

#include <QPainter>
#include <QSvgRenderer>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The UTF-8 bytes of an em dash, which the image shows in place of a missing value.
constexpr const char* dash = "\xE2\x80\x94";

struct StatusImage : ::testing::Test {
    // The comma makes sure the application exists before the scale is asked for; the result of the
    // first call is dropped.
    double scale = (testing::offscreenApplication(), FanStatusImage::scale());
    OstrelSettings settings;

    std::shared_ptr<const QImage> make(std::optional<double> cpu, std::optional<double> gpu, std::optional<double> rpm,
                                       StatusIndicatorAlert alert = {}, bool cpuApproximate = false) {
        // The temperatures go in twice, so both pairs that FanStatusImage::make takes agree here.
        // The settings are passed by address, so a change to the member takes effect at the next
        // call.
        return FanStatusImage::make(cpu, gpu, rpm, &settings, cpuApproximate, false, cpu, gpu, alert);
    }
    static QSizeF points(const QImage& image) { return image.deviceIndependentSize(); }
    // The well-covered pixels (alpha at least 3/4) in a rectangle of points, unpremultiplied.
    std::vector<std::pair<QPoint, QColor>> covered(const QImage& image, QRectF area, double pixelsPerPoint = 0) {
        // Zero stands for the fixture's own scale. Symbol images are made at a fixed density and
        // pass theirs.
        const double ratio = pixelsPerPoint > 0 ? pixelsPerPoint : scale;
        std::vector<std::pair<QPoint, QColor>> out;
        // Clipping to the image lets callers name an area that reaches past its edge, such as one
        // 70 points wide. An area wholly outside gives no pixels.
        const QRect pixels = QRectF(area.topLeft() * ratio, area.size() * ratio).toRect() & image.rect();
        // 192 of 255 is the 3/4 limit. Fainter pixels at the edges of shapes are left out, because
        // undoing the premultiplication at low alpha rounds too coarsely to compare colours.
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            for (int x = pixels.left(); x <= pixels.right(); ++x)
                if (qAlpha(image.pixel(x, y)) >= 192) out.emplace_back(QPoint(x, y), image.pixelColor(x, y));
        return out;
    }
    // Allows a difference of 6 of 255 in each channel for rounding: against a 255, 249 still
    // passes and 248 does not.
    static bool near(const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 &&
               std::abs(a.blue() - b.blue()) <= 6;
    }
    // Whether something is drawn in the area and all of it has the colour.
    ::testing::AssertionResult allIn(const QImage& image, QRectF area, const QColor& color, double pixelsPerPoint = 0) {
        const auto pixels = covered(image, area, pixelsPerPoint);
        // An empty area has to fail; otherwise the loop below would accept an image with nothing
        // in it.
        if (pixels.empty()) return ::testing::AssertionFailure() << "nothing drawn";
        for (const auto& [point, found] : pixels)
            if (!near(found, color))
                return ::testing::AssertionFailure() << found.name().toStdString() << " at " << point.x() << ","
                                                     << point.y() << ", not " << color.name().toStdString();
        return ::testing::AssertionSuccess();
    }
    // Whether anything is drawn at a point.
    bool drawnAt(const QImage& image, QPointF point) { return qAlpha(image.pixel((point * scale).toPoint())) > 0; }
};

TEST_F(StatusImage, DefaultLayoutShowsTwoLinesOfDashesAndAnEmptyThermometer) {
    const auto image = FanStatusImage::make(std::nullopt, std::nullopt, std::nullopt, nullptr, false, false, std::nullopt,
                                            std::nullopt, {});
    EXPECT_EQ(FanStatusImage::lines(*image), QString::fromUtf8("\xE2\x80\x94 / \xE2\x80\x94\n\xE2\x80\x94 RPM"));
    EXPECT_EQ(points(*image).height(), 24);
    // 17.5 points for the thermometer, at least 60 for the text and 4 after it make 81.5; wider
    // text may exceed this.
    EXPECT_GE(points(*image).width(), 17.5 + 60 + 4);
    EXPECT_EQ(image->devicePixelRatio(), scale);
    // The glass is drawn, its bulb is empty.
    EXPECT_TRUE(drawnAt(*image, {5.6 - 4.3, 17.4}));
    // The middle of the bulb is at 5.6, 17.4. The check before this one looks 4.3 to its left, at
    // x = 1.3, where the glass runs.
    EXPECT_FALSE(drawnAt(*image, {5.6, 17.4}));
    // A temperature fills the bulb.
    EXPECT_TRUE(drawnAt(*make(60, std::nullopt, std::nullopt), {5.6, 17.4}));
}

TEST_F(StatusImage, GeometryFollowsTheSettings) {
    const auto hideAll = [](OstrelSettings& s) {
        s.showPrimaryTemperature = s.showSecondTemperature = s.showFanRPM = s.showThermometer = false;
    };
    OstrelSettings hidden;
    hideAll(hidden);
    settings = hidden;
    const auto empty = make(70, 60, 1800);
    // With everything switched off the thermometer is still drawn, because an image of no width
    // would leave nothing to click.
    EXPECT_EQ(points(*empty), QSizeF(14, 24));
    EXPECT_EQ(FanStatusImage::lines(*empty), QString());
    EXPECT_TRUE(drawnAt(*empty, {5.6 - 4.3, 17.4})) << "the thermometer stands in for the hidden texts";

    // Vertical order is at least 60 wide for its text, even for a lone dash.
    settings = hidden;
    settings.showFanRPM = true;
    settings.shorterTitles = true;
    const auto narrow = make(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(FanStatusImage::lines(*narrow), QString::fromUtf8(dash));
    // Without the thermometer the text starts at 2 instead of 17.5, which gives 2 + 60 + 4 = 66.
    EXPECT_EQ(points(*narrow), QSizeF(2 + 60 + 4, 24));

    // Horizontal: one line; the smaller font gives a narrower image.
    settings = {};
    settings.textOrder = StatusTextOrder::horizontal;
    const auto regular = make(71.4, 65.6, 1850.4);
    // Values are rounded to the nearest whole number: 71.4 to 71, 65.6 to 66, 1850.4 to 1850.
    EXPECT_EQ(FanStatusImage::lines(*regular), QStringLiteral("71\u00B0C / 66\u00B0C  1850 RPM"));
    settings.smallerHorizontalFont = true;
    const auto smaller = make(71.4, 65.6, 1850.4);
    EXPECT_LT(points(*smaller).width(), points(*regular).width());
    settings.showPrimaryTemperature = settings.showSecondTemperature = false;
    settings.shorterTitles = true;
    EXPECT_LT(points(*make(70, 60, std::nullopt)).width(), 17.5 + 60 + 4) << "no minimum text width in horizontal order";

    settings = {};
    settings.shorterTitles = true;
    settings.temperatureUnit = TemperatureUnit::fahrenheit;
    // The conversion comes before the rounding: 71.4 °C is 160.52 °F, shown as 161, while rounding
    // to 71 first would give 159.8 and show 160. Shorter titles drop the degree sign, the unit
    // letter and RPM.
    EXPECT_EQ(FanStatusImage::lines(*make(71.4, 65.6, 1850.4)), QStringLiteral("161 / 150\n1850"));
}

TEST_F(StatusImage, ColourThresholdsApplyToCelsiusWhateverTheUnit) {
    settings.temperatureColors = true;
    settings.temperatureUnit = TemperatureUnit::fahrenheit;
    const QColor white = SystemColors::white, orange = SystemColors::orange.dark, red = SystemColors::red.dark;
    // The hotter reading decides, whichever side it is on: 95 is red, 94.9 and 80 are orange, 79.9
    // is white. The unit is Fahrenheit throughout, so a comparison after conversion would show:
    // 79.9 °C is about 176 °F and would come out red.
    const struct {
        std::optional<double> cpu, gpu;
        bool colours, cpuApproximate;
        QColor expected;
    } cases[] = {
        {95.0, 40, true, false, red},   {40, 94.9, true, false, orange}, {80.0, std::nullopt, true, false, orange},
        {79.9, 20, true, false, white}, {120, 120, false, false, white}, {std::nullopt, std::nullopt, true, false, white},
        {120, 50, true, true, white}, // an approximate value takes no part
    };
    for (const auto& c : cases) {
        settings.temperatureColors = c.colours;
        const auto image = make(c.cpu, c.gpu, 1000, {}, c.cpuApproximate);
        EXPECT_TRUE(allIn(*image, QRectF(QPointF(0, 0), points(*image)), c.expected))
            << (c.cpu ? *c.cpu : -1) << " / " << (c.gpu ? *c.gpu : -1);
    }
    settings.temperatureColors = true;
    // An approximate CPU value is not shown as a number either: the first line begins with the
    // dash although 120 was passed.
    EXPECT_TRUE(FanStatusImage::lines(*make(120, 50, 1000, {}, true)).startsWith(QString::fromUtf8(dash)));
}

TEST_F(StatusImage, OnlyTheStaleSlotIsRecoloured) {
    // The third phase belongs to the fan speed.
    const StatusIndicatorAlert fanRed{StatusAlertPhase::normal, StatusAlertPhase::normal, StatusAlertPhase::red};
    const QColor red = SystemColors::red.dark, white = SystemColors::white;

    // Vertical: the whole second line.
    const auto vertical = make(70, 60, 1800, fanRed);
    // At scale 2 this is 11 + 1 + 0.5 = 12.5, which leaves 11.5 points for the second line.
    const double split = 11 + 2 / scale + 0.5; // top of the second line's box
    EXPECT_TRUE(allIn(*vertical, QRectF(17.5, 0, 70, split), white));
    EXPECT_TRUE(allIn(*vertical, QRectF(17.5, split, 70, 24 - split), red));
    EXPECT_TRUE(allIn(*vertical, QRectF(0, 0, 17.5, 24), white)) << "the thermometer keeps its colour";

    // Horizontal: only the fan text, after the temperatures and two blanks.
    settings.textOrder = StatusTextOrder::horizontal;
    const auto horizontal = make(70, 60, 1800, fanRed);
    const QRectF text(17.5, 0, points(*horizontal).width() - 17.5, 24);
    // The start values cannot hide a missing colour: with no red pixel firstRed stays at the image
    // width, and the last check on the red area then fails because nothing is drawn there.
    int lastWhite = -1, firstRed = horizontal->width();
    // The green channel tells the two colours apart: white has 255, and anything below 150 counts
    // as red.
    for (const auto& [point, color] : covered(*horizontal, text))
        if (color.green() < 150) firstRed = std::min(firstRed, point.x());
        else lastWhite = std::max(lastWhite, point.x());
    EXPECT_LT(lastWhite, firstRed) << "the temperatures stay white, the fan speed turns red";
    // "70°C / 60°C  " comes first: the red part starts past the middle of the text.
    EXPECT_GT(firstRed / scale, text.center().x());
    EXPECT_TRUE(allIn(*horizontal, QRectF(firstRed / scale, 0, text.right() - firstRed / scale, 24), red));

    // A white phase draws like the calm image.
    const auto whitePhase =
        make(70, 60, 1800, {StatusAlertPhase::white, StatusAlertPhase::normal, StatusAlertPhase::normal});
    EXPECT_TRUE(allIn(*whitePhase, QRectF(QPointF(0, 0), points(*whitePhase)), white));
}

TEST_F(StatusImage, TheCacheReturnsTheSameImageObjects) {
    const auto first = make(70, 60, 1800);
    // These compare pointers, so the very same object must come back; an equal image drawn anew
    // would fail.
    EXPECT_EQ(make(70, 60, 1800), first);
    const StatusIndicatorAlert red{StatusAlertPhase::red, StatusAlertPhase::normal, StatusAlertPhase::normal};
    const auto blink = make(70, 60, 1800, red);
    EXPECT_NE(blink, first);
    // Two entries have to survive side by side, since a blinking alert switches between these two
    // images. The loop ends with the red one, so the calm one is then the least recently used.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(make(70, 60, 1800), first);
        EXPECT_EQ(make(70, 60, 1800, red), blink);
    }
    // A third image pushes the oldest out.
    const auto other = make(71, 60, 1800);
    // The order matters: asking for the calm image first would draw it anew and could push the red
    // one out before it is checked.
    EXPECT_EQ(make(70, 60, 1800, red), blink);
    // first still holds the old image, so its address cannot be reused, and a different pointer
    // proves a new drawing.
    EXPECT_NE(make(70, 60, 1800), first);
    (void)other;
}

TEST_F(StatusImage, FillLevel) {
    // The hotter value counts, with 20 as empty and 100 as full; 140 is held at 1. Both 60.4 and
    // 59.5 give exactly 0.5, the level of 60: (60 - 20) / 80. Readings of zero or less count as
    // missing, so {-5, 0} has no level while {0, 60} uses the 60.
    const struct {
        std::optional<double> cpu, gpu, level;
    } cases[] = {
        {20, std::nullopt, 0.0},
        {100, std::nullopt, 1.0},
        {std::nullopt, 140, 1.0},
        {60.4, 10, 0.5},
        {0, 60, 0.5},
        {-5, 0, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {59.5, std::nullopt, 0.5},
    };
    for (const auto& c : cases) EXPECT_EQ(FanStatusImage::fillLevel(c.cpu, c.gpu), c.level);
}

// Paints opaque black rectangles on a clear 64 × 64 bitmap; those that do not touch become
// separate parts for the analysis.
QImage drawing(const std::vector<QRect>& parts) {
    QImage bitmap(64, 64, QImage::Format_ARGB32_Premultiplied);
    bitmap.fill(Qt::transparent);
    QPainter painter(&bitmap);
    for (const QRect& part : parts) painter.fillRect(part, Qt::black);
    return bitmap;
}

TEST_F(StatusImage, OutlineAnalysis) {
    const auto& thermometer = FanStatusImage::thermometerOutline();
    ASSERT_TRUE(thermometer.has_value()) << "our thermometer splits into six parts";
    EXPECT_GT(thermometer->height(), 50);
    EXPECT_LT(thermometer->width(), thermometer->height());

    // Six parts: cropped to the box, the second-largest removed.
    const auto six = FanStatusImage::outline(
        drawing({{10, 10, 20, 20}, {40, 10, 10, 10}, {40, 30, 3, 3}, {40, 40, 3, 3}, {40, 50, 2, 2}, {10, 50, 2, 2}}));
    ASSERT_TRUE(six.has_value());
    // The box spans x 10 to 50 and y 10 to 52, so 40 × 42. Its right edge comes from the 10 × 10
    // part alone, so the box is measured before that part is removed.
    EXPECT_EQ(six->size(), QSize(40, 42));
    EXPECT_EQ(qAlpha(six->pixel(5, 5)), 255);
    // Pixel 35, 5 lies at 45, 15 in the drawing, inside the removed part. The pixels checked
    // before and after it, 15, 15 and 40, 30 in the drawing, belong to parts that stay.
    EXPECT_EQ(qAlpha(six->pixel(35, 5)), 0);
    EXPECT_EQ(qAlpha(six->pixel(30, 20)), 255);

    // Other counts than six give no outline: here one part, then seven, then none. The last
    // drawing has six rectangles, but the 3 × 3 one at 50, 20 touches the corner of the 10 × 10
    // one, which leaves five parts.
    EXPECT_FALSE(FanStatusImage::outline(drawing({{10, 10, 40, 40}})).has_value());
    EXPECT_FALSE(
        FanStatusImage::outline(
            drawing(
                {{1, 1, 2, 2}, {5, 1, 2, 2}, {9, 1, 2, 2}, {13, 1, 2, 2}, {17, 1, 2, 2}, {21, 1, 2, 2}, {25, 1, 2, 2}}))
            .has_value());
    EXPECT_FALSE(FanStatusImage::outline(drawing({})).has_value());
    // Diagonal neighbours belong to one part.
    EXPECT_FALSE(
        FanStatusImage::outline(
            drawing({{10, 10, 20, 20}, {40, 10, 10, 10}, {50, 20, 3, 3}, {40, 40, 3, 3}, {40, 50, 2, 2}, {10, 50, 2, 2}}))
            .has_value());
}

TEST_F(StatusImage, EverySymbolIsAValidDrawing) {
    for (const char* name : {"thermometer.medium",
                             "thermometer",
                             "fan",
                             "wind",
                             "menubar.rectangle",
                             "rectangle",
                             "cpu",
                             "memorychip",
                             "info.circle",
                             "clock",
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
                             "minus"}) {
        EXPECT_TRUE(hasSymbol(name));
        EXPECT_EQ(availableSymbolName(name), name);
        QSvgRenderer renderer(symbolSource(name));
        EXPECT_TRUE(renderer.isValid()) << name;
        const QImage image = symbolImage(name, {16, 16}, SystemColors::blue.light, 2);
        EXPECT_EQ(image.size(), QSize(32, 32));
        // The ratio of 2 is passed because the symbol was made at that density, whatever the
        // fixture's scale is.
        EXPECT_TRUE(allIn(image, QRectF(0, 0, 16, 16), SystemColors::blue.light, 2)) << name;
    }
    // An unknown name falls back to a symbol that exists, but asking for its source does not fall
    // back and gives nothing.
    EXPECT_EQ(availableSymbolName("battery.0percent"), "info.circle");
    EXPECT_TRUE(symbolSource("battery.0percent").isEmpty());
}

} // namespace
} // namespace ostrel
