#pragma once

// What the preset row and the fan-control notice show, decided without a display: frames, texts,
// fonts, colours per scheme, enabled and selected state, tooltips and accessibility names. The widgets
// only draw these. One point is one device-independent pixel.
//
// Built on the main queue from the service's published values; plain values afterwards.

#include "Kaltro/FanControl/FanControlService.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

enum class ColorScheme { light, dark };

struct Rgba {
    double red = 0, green = 0, blue = 0, alpha = 0; // 0...1, sRGB

    Rgba withOpacity(double opacity) const { return {red, green, blue, alpha * opacity}; }
    bool operator==(const Rgba&) const = default;
};

// The interface's named colours in each scheme.
struct FanControlColors {
    static Rgba clear() { return {}; }
    static Rgba white() { return {1, 1, 1, 1}; }
    static Rgba primary(ColorScheme scheme);
    static Rgba secondary(ColorScheme scheme);
    static Rgba blue(ColorScheme scheme);
    static Rgba orange(ColorScheme scheme);
};

struct TextStyle {
    double size = 11;
    int weight = 400; // CSS weights: 400 regular, 500 medium
    Rgba color;
    bool operator==(const TextStyle&) const = default;
};

struct PresetButtonItem {
    FanControlPreset preset = FanControlPreset::system;
    std::string title; // the raw value, never translated
    double width = 0;
    double height = 0;
    TextStyle style;
    Rgba background; // rounded rectangle of radius cornerRadius behind the title
    bool enabled = false;
    bool selected = false;
    std::string tooltip;
    std::string accessibilityName;
};

struct FanPresetButtonsModel {
    static constexpr double cornerRadius = 5;
    static constexpr double separatorWidth = 1;
    static constexpr double separatorHeight = 11;

    bool menu = false;
    std::vector<PresetButtonItem> buttons;
    // Before every button but the first in the menu; none in the window.
    std::optional<Rgba> separator;
    Rgba rowBackground;

    double width() const;
    double height() const;
    std::size_t separatorCount() const { return separator ? buttons.size() - 1 : 0; }

    static FanPresetButtonsModel make(const FanControlService& control, bool menu, bool passive, ColorScheme scheme);
};

struct FanControlNoticeModel {
    static constexpr double compactHeight = 16;
    static constexpr double spacing = 4;
    static constexpr double bottomPadding = 8;
    static constexpr std::string_view noticeIdentifier = "fan-command-notice";
    static constexpr std::string_view detailIdentifier = "fan-command-detail";

    bool expanded = false;
    // Compact: the status notice (nothing keeps the line's place). Expanded: the command error
    // (nothing: no content, no space).
    std::optional<std::string> text;
    TextStyle textStyle;
    std::string tooltip; // compact only; also its accessibility label
    // Expanded only.
    std::string disclosureTitle;
    TextStyle disclosureStyle;
    std::optional<std::string> detail; // shown only while the details are open
    TextStyle detailStyle;

    static FanControlNoticeModel make(const FanControlService& control, bool expanded, bool showDetails,
                                      ColorScheme scheme);
};

} // namespace ostrel
