#pragma once

// The platform's named system colours as fixed sRGB values, one table for every view. The light
// and dark variants are those of the light and dark appearance. Constants: any thread.

#include <QColor>

namespace ostrel::SystemColors {

struct Pair {
    QColor light;
    QColor dark;

    constexpr const QColor& resolved(bool isDark) const { return isDark ? dark : light; }
};

inline constexpr Pair red{QColor(255, 59, 48), QColor(255, 69, 58)};
inline constexpr Pair orange{QColor(255, 149, 0), QColor(255, 159, 10)};
inline constexpr Pair yellow{QColor(255, 204, 0), QColor(255, 214, 10)};
inline constexpr Pair green{QColor(52, 199, 89), QColor(48, 209, 88)};
inline constexpr Pair blue{QColor(0, 122, 255), QColor(10, 132, 255)};
inline constexpr Pair gray{QColor(142, 142, 147), QColor(152, 152, 157)};
// Text and label colours.
inline constexpr Pair primaryLabel{QColor(0, 0, 0, 217), QColor(255, 255, 255, 217)};
inline constexpr Pair secondaryLabel{QColor(0, 0, 0, 128), QColor(255, 255, 255, 140)};

inline constexpr QColor white{255, 255, 255};
inline constexpr QColor black{0, 0, 0};

} // namespace ostrel::SystemColors
