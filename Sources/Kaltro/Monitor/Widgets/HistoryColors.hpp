#pragma once

// The colours of the temperature history in the light and dark appearance. Main thread.

#include "Kaltro/Core/SystemColors.hpp"
#include "Kaltro/Monitor/HistoryPlot.hpp"
#include "Kaltro/Monitor/ReadingRows.hpp"
#include "Kaltro/Monitor/Widgets/ReadingWidgets.hpp"

#include <QColor>

namespace ostrel::HistoryColors {

inline constexpr double lineWidth = 1.8;
// The system control background behind the card.
inline constexpr SystemColors::Pair controlBackground{QColor(255, 255, 255), QColor(30, 30, 30)};
// The dark sheet around the card, and its buttons.
inline constexpr QColor sheetBackground{50, 50, 50};
inline constexpr QColor sheetButton{78, 78, 80};

inline QColor series(HistorySeries which, bool dark) {
    // The CPU line takes the fans' accent colour.
    return which == HistorySeries::cpu ? qColor(fanAccent) : SystemColors::orange.resolved(dark);
}
inline QColor secondaryText(bool dark) { return SystemColors::secondaryLabel.resolved(dark); }
inline QColor primaryText(bool dark) { return SystemColors::primaryLabel.resolved(dark); }
// The secondary colour at 15 % opacity.
inline QColor grid(bool dark) {
    QColor c = secondaryText(dark);
    c.setAlphaF(c.alphaF() * 0.15f);
    return c;
}

} // namespace ostrel::HistoryColors
