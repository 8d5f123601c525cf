/*
 * Flips rectangles between Qt's top-left coordinates and bottom-left ones, and lists the screens
 * in the latter. The one-argument conversions read the primary screen anew on each call and pass
 * it to the two-argument ones, which do the arithmetic.
 */
#include "Platform/StatusBar/ScreenGeometry.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace ostrel::platform {

namespace {

QRectF primaryGeometry() {
    // Screens exist only under a QGuiApplication; with a plain QCoreApplication or none the cast
    // yields null and the result is an empty rectangle.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
    QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? QRectF(primary->geometry()) : QRectF();
}

} // namespace

// The height is subtracted because y names the top edge before and the bottom edge after: with a
// 1440 by 900 primary at the origin, a 24 high rectangle at y 0 lands at 900 - 0 - 24 = 876.
Rect toBottomLeft(const QRectF& topLeft, const QRectF& primary) {
    return {topLeft.x() - primary.x(), primary.y() + primary.height() - topLeft.y() - topLeft.height(), topLeft.width(),
            topLeft.height()};
}

QRectF toTopLeft(const Rect& bottomLeft, const QRectF& primary) {
    return {bottomLeft.x + primary.x(), primary.y() + primary.height() - bottomLeft.y - bottomLeft.height,
            bottomLeft.width, bottomLeft.height};
}

Rect toBottomLeft(const QRectF& topLeft) { return toBottomLeft(topLeft, primaryGeometry()); }

Rect toBottomLeft(const QRect& topLeft) { return toBottomLeft(QRectF(topLeft), primaryGeometry()); }

QRectF toTopLeft(const Rect& bottomLeft) { return toTopLeft(bottomLeft, primaryGeometry()); }

std::vector<ScreenFrames> screenFrames() {
    std::vector<ScreenFrames> frames;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return frames;
    QScreen* primary = QGuiApplication::primaryScreen();
    QRectF base = primaryGeometry();
    auto add = [&](QScreen* screen) {
        frames.push_back(
            {toBottomLeft(QRectF(screen->geometry()), base), toBottomLeft(QRectF(screen->availableGeometry()), base)});
    };
    if (primary) add(primary);
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != primary) add(screen);
    return frames;
}

} // namespace ostrel::platform
