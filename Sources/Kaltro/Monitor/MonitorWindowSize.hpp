#pragma once

// Where a new monitor window opens and how large. It takes its default content size where the screen
// has room and less where it has not, never less than its minimum content size; it is centred on the
// screen's available area. Where even the minimum does not fit, the window keeps its top-left corner
// on that area, so that its title bar stays within reach.
//
// Plain geometry in Qt's top-left screen coordinates; no display needed.

#include <QRect>
#include <QSize>

namespace ostrel {

struct MonitorWindowSize {
    static constexpr QSize defaultContent{1148, 980};
    static constexpr QSize minimumContent{850, 620};

    // The window's frame on a screen whose available area is `available`, for a window whose frame is
    // `chrome` larger than its content (borders, title bar, a menu bar inside the window).
    static QRect frame(const QRect& available, const QSize& chrome);
};

} // namespace ostrel
