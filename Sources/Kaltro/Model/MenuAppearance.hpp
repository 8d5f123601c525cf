#pragma once

// The ten looks of the menu panel: the system look and nine themes, four of them dark.
// Plain data; the menu bar turns the native appearance and the surface into widget styling.

#include "Kaltro/Model/RawValue.hpp"

#include <optional>
#include <string>

namespace ostrel {

enum class MenuAppearance {
    system,
    milkGlass,
    coolPorcelain,
    smokeGlass,
    iceBlue,
    neutralMatte,
    graphite,
    midnight,
    obsidian,
    darkSlate,
};

template <>
struct RawValues<MenuAppearance> {
    static constexpr std::array<std::pair<MenuAppearance, std::string_view>, 10> table{{
        {MenuAppearance::system, "system"},
        {MenuAppearance::milkGlass, "milkGlass"},
        {MenuAppearance::coolPorcelain, "coolPorcelain"},
        {MenuAppearance::smokeGlass, "smokeGlass"},
        {MenuAppearance::iceBlue, "iceBlue"},
        {MenuAppearance::neutralMatte, "neutralMatte"},
        {MenuAppearance::graphite, "graphite"},
        {MenuAppearance::midnight, "midnight"},
        {MenuAppearance::obsidian, "obsidian"},
        {MenuAppearance::darkSlate, "darkSlate"},
    }};
};

// The platform look a themed panel is drawn in.
enum class NativeAppearance { aqua, darkAqua };

// An opaque sRGB colour, components 0…1.
struct SrgbColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const SrgbColor&) const = default;
};

// Localized title, such as "Milk Glass".
std::string title(MenuAppearance appearance);

bool isDark(MenuAppearance appearance);

// None for `system`: the panel then follows the system appearance.
std::optional<NativeAppearance> nativeAppearance(MenuAppearance appearance);

// The tint of the panel; none for `system`, which uses the platform's window-background colour.
std::optional<SrgbColor> surface(MenuAppearance appearance);

double overlayOpacity(MenuAppearance appearance, bool reduceTransparency, bool increasedContrast);

} // namespace ostrel
