/*
 * Answers questions about a menu look from one table of titles, colours and opacities. The system
 * look has a row too, but its native appearance and surface are reported as none, so its zero
 * colour is not handed out.
 */
#include "Kaltro/Model/MenuAppearance.hpp"

#include "Kaltro/Model/Localization.hpp"

#include <cstdint>

namespace ostrel {

namespace {

struct Theme {
    std::string_view title;
    bool dark;
    std::uint8_t red, green, blue;
    double opacity;
};

// In case order.
constexpr std::array<Theme, 10> themes{{
    {"Follow System", false, 0, 0, 0, 0},
    {"Milk Glass", false, 246, 248, 250, 0.68},
    {"Cool Porcelain", false, 247, 249, 252, 0.94},
    {"Smoke Glass", false, 211, 219, 226, 0.48},
    {"Ice Blue", false, 221, 239, 253, 0.72},
    {"Neutral Matte", false, 231, 233, 236, 0.93},
    {"Graphite", true, 37, 40, 44, 0.72},
    {"Midnight", true, 22, 33, 52, 0.8},
    {"Obsidian", true, 19, 20, 23, 0.96},
    {"Dark Slate", true, 43, 57, 67, 0.72},
}};

// The enum value is the row index and is not range checked, so rows and enumerators must be added
// or reordered together.
const Theme& theme(MenuAppearance appearance) { return themes[static_cast<std::size_t>(appearance)]; }

} // namespace

std::string title(MenuAppearance appearance) { return localized(theme(appearance).title); }

bool isDark(MenuAppearance appearance) { return theme(appearance).dark; }

std::optional<NativeAppearance> nativeAppearance(MenuAppearance appearance) {
    if (appearance == MenuAppearance::system) return std::nullopt;
    return isDark(appearance) ? NativeAppearance::darkAqua : NativeAppearance::aqua;
}

std::optional<SrgbColor> surface(MenuAppearance appearance) {
    if (appearance == MenuAppearance::system) return std::nullopt;
    const Theme& t = theme(appearance);
    return SrgbColor{t.red / 255.0, t.green / 255.0, t.blue / 255.0, 1.0};
}

double overlayOpacity(MenuAppearance appearance, bool reduceTransparency, bool increasedContrast) {
    // Reduced transparency wins over increased contrast, and both replace the theme's own value:
    // Ice Blue goes from 0.72 to 1.0 or 0.96.
    if (reduceTransparency) return 1.0;
    if (increasedContrast) return 0.96;
    return theme(appearance).opacity;
}

} // namespace ostrel
