#pragma once

// One fan row and one temperature row of the menu panel: what they show, decided without a display
// (texts, colours, the bar's fill, help texts), and how they are painted. Rows keep no state; the
// panel makes them again at every redraw.
//
// Main thread (the models are plain values once made).

#include "FanCore/Telemetry.hpp"
#include "Kaltro/FanControlUI/FanControlViewModels.hpp"
#include "Kaltro/Model/TemperatureUnit.hpp"

#include <QFont>
#include <QRectF>

#include <optional>
#include <string>

class QColor;
class QPainter;

namespace ostrel {

// Fills a rectangle with rounded corners, as the panel draws its highlights and tracks.
void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color);

// A font of the panel: the system family at a size in points, a CSS weight.
struct MenuFont {
    double size = 13;
    int weight = 400;
    bool monospacedDigits = false;
    bool operator==(const MenuFont&) const = default;

    QFont qfont() const;
};

struct FanMenuRow {
    static constexpr double nameWidth = 106;
    static constexpr double spacing = 8;
    static constexpr double lineSpacing = 3;
    static constexpr double barHeight = 15;
    static constexpr double barTop = 1;
    static constexpr double barRadius = 2;
    static constexpr double trackOpacity = 0.12;
    static constexpr MenuFont nameFont{13, 400, false};
    static constexpr MenuFont speedFont{10, 400, true};

    std::string name;
    // "1850 RPM · 37%"; the dash and no share when not current.
    std::string speedLine;
    // Share of the bar's width that is filled; none: only the track.
    std::optional<double> fill;
    Rgba fillColor;
    Rgba speedColor;
    std::string help;

    bool operator==(const FanMenuRow&) const = default;

    static FanMenuRow make(const FanReading& fan, bool fresh, std::optional<double> minimumRPM, ColorScheme scheme);
    // Height for the row's two lines.
    static double height();
    void paint(QPainter& painter, const QRectF& rect, const Rgba& textColor, ColorScheme scheme) const;
};

struct TemperatureMenuRow {
    static constexpr double height = 24;
    static constexpr double spacing = 4;
    static constexpr MenuFont nameFont{13, 400, false};
    static constexpr MenuFont valueFont{13, 600, true};
    static constexpr MenuFont clockFont{10, 400, false};

    std::string name;
    Rgba nameColor;
    std::string value;
    Rgba valueColor;
    // The held-reading notice behind the clock mark; none: no mark.
    std::optional<std::string> heldNotice;
    Rgba clockColor;
    std::string help;

    bool operator==(const TemperatureMenuRow&) const = default;

    // The value's colour: white when highlighted; by heat (°C) when current; else the secondary grey.
    static Rgba color(const SensorReading& sensor, bool fresh, bool highlighted, ColorScheme scheme, Date now);
    static TemperatureMenuRow make(const SensorReading& sensor, bool fresh, bool highlighted, TemperatureUnit unit,
                                   ColorScheme scheme, Date now);
    // The clock mark's rectangle within a row painted in `rect`, when it has one.
    std::optional<QRectF> clockRect(const QRectF& rect) const;
    void paint(QPainter& painter, const QRectF& rect) const;
};

} // namespace ostrel
