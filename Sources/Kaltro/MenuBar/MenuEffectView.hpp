#pragma once

// The backdrop of the menu panel and of its theme preview. Qt Widgets has no translucent system
// material, so the view paints a base colour for its material and scheme, then the theme's surface
// at the theme's overlay opacity. It takes no mouse events: clicks reach whatever lies behind it.
//
// In the panel (`configuresWindow`) it also makes its window translucent, hands the window its
// scheme (the palette of the window's widgets) and records the window in the presentation handle.
// The base colour is translucent only where a compositing manager can show it so; without one (as
// under Xvfb) it is opaque. The preview leaves its window alone.
//
// Main thread only.

#include "Kaltro/FanControlUI/FanControlViewModels.hpp"
#include "Kaltro/Model/MenuAppearance.hpp"

#include <QWidget>

#include <memory>
#include <optional>

class QPainter;

namespace ostrel {

class MenuWindowPresentation;

enum class MenuMaterial { menu = 5, popover = 6 };
enum class MenuBlendingMode { behindWindow = 0, withinWindow = 1 };

// What one update of the backdrop sets.
struct NativeMenuBackdrop {
    // None: the view follows its window's scheme.
    std::optional<NativeAppearance> appearance;
    MenuMaterial material = MenuMaterial::menu;
    MenuBlendingMode blending = MenuBlendingMode::behindWindow;
    bool active = true;
    bool emphasized = false;
    // The theme's surface; none for `system`, whose tint is the window background.
    std::optional<Rgba> surface;
    double tintOpacity = 0;

    bool operator==(const NativeMenuBackdrop&) const = default;

    static NativeMenuBackdrop make(MenuAppearance theme, std::optional<ColorScheme> forcedScheme, bool configuresWindow,
                                   bool reduceTransparency, bool increasedContrast);
    // The scheme the backdrop is drawn in, in a window of `windowScheme`.
    ColorScheme scheme(ColorScheme windowScheme) const;
    // The material's own colour; opaque unless `translucent`.
    static Rgba base(MenuMaterial material, ColorScheme scheme, bool translucent);
    // The platform's window background, the tint of the `system` theme.
    static Rgba windowBackground(ColorScheme scheme);
    // The surface (or window background) with the overlay opacity as its alpha.
    Rgba tint(ColorScheme windowScheme) const;

    // Base, then tint, over `rect`.
    void paint(QPainter& painter, const QRectF& rect, ColorScheme windowScheme, bool translucent) const;
};

// Whether the display composites translucent windows (an X11 compositing manager runs).
bool displayComposites();

class MenuEffectView : public QWidget {
public:
    explicit MenuEffectView(QWidget* parent = nullptr);

    // Applies every setting again, then configures the window.
    void update(const NativeMenuBackdrop& backdrop, ColorScheme windowScheme, bool configuresWindow,
                std::shared_ptr<MenuWindowPresentation> presentation);
    void configureWindow();

    const NativeMenuBackdrop& backdrop() const { return backdrop_; }
    ColorScheme scheme() const { return backdrop_.scheme(windowScheme_); }
    bool translucent() const { return translucent_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    NativeMenuBackdrop backdrop_;
    ColorScheme windowScheme_ = ColorScheme::light;
    bool configuresWindow_ = true;
    bool translucent_ = false;
    std::shared_ptr<MenuWindowPresentation> presentation_;
};

// A palette of `scheme` for the widgets inside a menu.
QPalette menuPalette(ColorScheme scheme);

} // namespace ostrel
