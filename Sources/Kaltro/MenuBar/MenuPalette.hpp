#pragma once

// The menu panel's colours: the hover highlight and the text greys of each colour scheme. The
// scheme is the menu's own (from its theme), not the system's. Constants: any thread.

#include "Kaltro/FanControlUI/FanControlViewModels.hpp"

#include <QColor>

namespace ostrel {

// An opaque sRGB colour from components over 255.
constexpr Rgba rgb255(int red, int green, int blue) { return {red / 255.0, green / 255.0, blue / 255.0, 1}; }

struct MenuPalette {
    static constexpr Rgba rgb(int red, int green, int blue) { return rgb255(red, green, blue); }

    // Behind the row under the pointer.
    static constexpr Rgba highlight = rgb255(21, 84, 182);
    static constexpr Rgba white = {1, 1, 1, 1};
    static constexpr Rgba clear = {};

    // Action labels and the content's foreground; also the temperature names.
    static constexpr Rgba primary(ColorScheme scheme) {
        return scheme == ColorScheme::dark ? rgb(227, 227, 227) : rgb(25, 28, 33);
    }
    // Section symbols, notices, speed lines and values that are not current.
    static constexpr Rgba secondary(ColorScheme scheme) {
        return scheme == ColorScheme::dark ? rgb(190, 196, 204) : rgb(82, 88, 96);
    }

    static QColor qcolor(const Rgba& c) {
        return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                                static_cast<float>(c.alpha));
    }
    static Rgba rgba(const QColor& c) { return {c.redF(), c.greenF(), c.blueF(), c.alphaF()}; }
};

} // namespace ostrel
