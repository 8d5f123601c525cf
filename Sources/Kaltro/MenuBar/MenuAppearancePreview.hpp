#pragma once

// A small fixed sample of the menu panel in one menu theme, for the settings window: a fans heading
// with one fan bar, a divider, a temperatures heading and two temperature rows, the first
// highlighted as if under the pointer, over the theme's backdrop. Example readings only: it reads
// no store and no sensor. One accessible element, whose children are ignored.
//
// The scheme of the surroundings (`systemScheme`) is the palette's: a dark window colour is dark.
// The backdrop follows the user's increased contrast and reduced transparency as the live panel's
// does, read from the appearance given (and redrawn when it changes); without one both are off.
//
// Main thread only.

#include "Kaltro/FanControlUI/FanControlViewModels.hpp"
#include "Kaltro/MenuBar/MenuEffectView.hpp"
#include "Kaltro/Model/MenuAppearance.hpp"
#include "Platform/Appearance/Appearance.hpp"

#include <QWidget>

#include <string>

namespace ostrel {

class MenuAppearancePreview : public QWidget {
public:
    static constexpr double width = 320;
    static constexpr double padding = 14;
    static constexpr double spacing = 10;
    static constexpr double cornerRadius = 10;
    static constexpr double barWidth = 140;
    static constexpr double barHeight = 12;
    static constexpr double barFill = 84;

    explicit MenuAppearancePreview(MenuAppearance theme, QWidget* parent = nullptr,
                                   platform::Appearance* appearance = nullptr);
    ~MenuAppearancePreview() override;

    MenuAppearance theme() const { return theme_; }
    ColorScheme systemScheme() const;
    // The scheme the sample is drawn in.
    ColorScheme scheme() const { return scheme(theme_, systemScheme()); }
    // The backdrop drawn behind the sample.
    NativeMenuBackdrop backdrop() const;

    // `system` follows the surroundings; the other themes are dark exactly when the theme is.
    static ColorScheme scheme(MenuAppearance theme, ColorScheme systemScheme);
    // The texts of everything but the highlighted row.
    static Rgba textColor(ColorScheme scheme);
    static std::string accessibilityLabel(MenuAppearance theme);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    MenuAppearance theme_;
    platform::Appearance* appearance_;
    platform::Appearance::Token appearanceToken_ = 0;
};

} // namespace ostrel
