#pragma once

// Screen geometry in the system's own coordinates: points with the origin at the bottom-left corner
// of the primary screen and y growing upwards. Qt works top-left with y growing downwards; the two
// meet only through toBottomLeft/toTopLeft here, so rectangles elsewhere stay in one convention.
//
// Main thread only where Qt's screens are read (screenFrames, the one-argument conversions).

#include <QRect>
#include <QRectF>

#include <vector>

namespace ostrel::platform {

struct Point {
    double x = 0;
    double y = 0;

    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width / 2; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
    Point center() const { return {midX(), midY()}; }
    bool isEmpty() const { return width <= 0 || height <= 0; }

    // Half-open, like a pixel grid: the left and bottom edges belong to the rectangle.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    // Wholly inside, edges included.
    bool contains(const Rect& r) const {
        return !isEmpty() && !r.isEmpty() && r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() &&
               r.maxY() <= maxY();
    }
    // Overlapping with a positive area.
    bool intersects(const Rect& r) const {
        return !isEmpty() && !r.isEmpty() && r.minX() < maxX() && minX() < r.maxX() && r.minY() < maxY() &&
               minY() < r.maxY();
    }

    bool operator==(const Rect&) const = default;
};

// A screen's whole frame and the part of it that windows may use (without panels and docks).
struct ScreenFrames {
    Rect frame;
    Rect visibleFrame;

    bool operator==(const ScreenFrames&) const = default;
};

// `primary` is the primary screen's geometry in Qt's coordinates.
Rect toBottomLeft(const QRectF& topLeft, const QRectF& primary);
QRectF toTopLeft(const Rect& bottomLeft, const QRectF& primary);
// Against the application's primary screen (an empty one without screens).
Rect toBottomLeft(const QRectF& topLeft);
Rect toBottomLeft(const QRect& topLeft);
QRectF toTopLeft(const Rect& bottomLeft);

// Every screen, the primary one first (it carries the menu bar), then in Qt's order.
std::vector<ScreenFrames> screenFrames();

} // namespace ostrel::platform
