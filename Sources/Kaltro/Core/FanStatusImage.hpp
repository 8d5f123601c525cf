#pragma once

// The image of the status item: a thermometer whose column follows the hottest CPU or GPU
// temperature, then one or two lines with the two chosen temperatures and the fan speed, all in
// one colour, with stale slots blinking red and white. Drawn at the screen's device pixel ratio
// (2 without a screen); the image's device-independent size is its size in points.
//
// Main thread only: the two-slot cache is not locked. The thermometer outline is made once,
// safely against concurrent first use.

#include "Kaltro/Core/StatusDisplayValue.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"

#include <QImage>
#include <QString>

#include <memory>
#include <optional>

namespace ostrel {

struct FanStatusImage {
    // The image text under which `make` stores its lines, joined by a line feed (for a tooltip).
    static constexpr const char* linesKey = "lines";

    // `settings` null stands for the default settings. A true approximate flag makes its value
    // count as missing. Temperatures in °C; every value finite or absent. Returns the identical
    // image object for a call whose visible result equals that of one of the last two images.
    // Text needs a QGuiApplication: without one the result is an empty 14 x 24 image (not cached)
    // that still carries its lines.
    static std::shared_ptr<const QImage> make(std::optional<double> cpu, std::optional<double> gpu,
                                              std::optional<double> rpm, const OstrelSettings* settings,
                                              bool cpuApproximate, bool gpuApproximate,
                                              std::optional<double> thermometerCPU, std::optional<double> thermometerGPU,
                                              const StatusIndicatorAlert& alert);

    // The thermometer's level 0...1 for the hotter of two temperatures (°C); nothing when neither
    // is present, finite and above 0.
    static std::optional<double> fillLevel(std::optional<double> cpu, std::optional<double> gpu);

    // The outline of a thermometer drawing in a 64 x 64 bitmap: the drawing cropped to its
    // bounding box with its own column removed, or nothing unless it splits into exactly six
    // parts (outline, column and four ticks).
    static std::optional<QImage> outline(const QImage& bitmap);
    // The outline of our "thermometer.medium" symbol, made once.
    static const std::optional<QImage>& thermometerOutline();

    // The lines stored in an image made by `make`.
    static QString lines(const QImage& image) { return image.text(linesKey); }

    // The device pixel ratio images are drawn at.
    static double scale();
};

} // namespace ostrel
