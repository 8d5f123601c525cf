/*
 * Turns a menu theme into a plain backdrop value and paints that value as two layers, a base
 * colour and a tint over it. The view keeps the last value with its window's scheme and repaints
 * when either differs. When it is told to configure its window, it also sets that window's
 * translucency and palette and records it in the shared presentation handle. That step runs after
 * each update and again when the view changes parent or is shown, since the window may not be the
 * final one earlier.
 */
#include "Kaltro/MenuBar/MenuEffectView.hpp"

#include "Kaltro/MenuBar/MenuPalette.hpp"
#include "Kaltro/MenuBar/MenuWindowPresentation.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace ostrel {

NativeMenuBackdrop NativeMenuBackdrop::make(MenuAppearance theme, std::optional<ColorScheme> forcedScheme,
                                            bool configuresWindow, bool reduceTransparency, bool increasedContrast) {
    NativeMenuBackdrop backdrop;
    // A forced scheme replaces just the appearance; material, tint opacity and surface still
    // follow the theme.
    if (forcedScheme) {
        backdrop.appearance = *forcedScheme == ColorScheme::dark ? NativeAppearance::darkAqua : NativeAppearance::aqua;
    } else {
        backdrop.appearance = nativeAppearance(theme);
    }
    backdrop.material = theme == MenuAppearance::system ? MenuMaterial::menu : MenuMaterial::popover;
    backdrop.blending = configuresWindow ? MenuBlendingMode::behindWindow : MenuBlendingMode::withinWindow;
    backdrop.tintOpacity = overlayOpacity(theme, reduceTransparency, increasedContrast);
    // Without a surface the field stays empty and tint() falls back to the window background. The
    // alpha of 1 is a filler that tint() replaces with the overlay opacity.
    if (std::optional<SrgbColor> color = ostrel::surface(theme))
        backdrop.surface = Rgba{color->red, color->green, color->blue, 1};
    return backdrop;
}

ColorScheme NativeMenuBackdrop::scheme(ColorScheme windowScheme) const {
    if (!appearance) return windowScheme;
    return *appearance == NativeAppearance::darkAqua ? ColorScheme::dark : ColorScheme::light;
}

Rgba NativeMenuBackdrop::base(MenuMaterial material, ColorScheme scheme, bool translucent) {
    bool dark = scheme == ColorScheme::dark;
    Rgba color = material == MenuMaterial::menu ? (dark ? MenuPalette::rgb(38, 38, 41) : MenuPalette::rgb(232, 232, 234))
                                                : (dark ? MenuPalette::rgb(48, 48, 51) : MenuPalette::rgb(242, 242, 244));
    color.alpha = translucent ? 0.9 : 1;
    return color;
}

Rgba NativeMenuBackdrop::windowBackground(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? MenuPalette::rgb(30, 30, 30) : MenuPalette::rgb(236, 236, 236);
}

Rgba NativeMenuBackdrop::tint(ColorScheme windowScheme) const {
    Rgba color = surface ? *surface : windowBackground(scheme(windowScheme));
    color.alpha = tintOpacity;
    return color;
}

// The order matters, as the tint blends over the base. For the light system theme a tint opacity
// of 0.5 would mix 232 and 236 to about 234 in red; at 1 the tint would hide the base.
void NativeMenuBackdrop::paint(QPainter& painter, const QRectF& rect, ColorScheme windowScheme, bool translucent) const {
    painter.fillRect(rect, MenuPalette::qcolor(base(material, scheme(windowScheme), translucent)));
    painter.fillRect(rect, MenuPalette::qcolor(tint(windowScheme)));
}

bool displayComposites() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    // Without an X11 connection, as on another platform plugin, the answer is no and the base is
    // painted opaque.
    if (!connection) return false;
    int screen = 0;
    if (const char* display = std::getenv("DISPLAY")) {
        std::string text(display);
        // The screen number follows a dot after the last colon: ":0.1" gives 1 and ":0" keeps 0. A
        // dot inside a host name comes before the colon and is ignored.
        if (auto dot = text.rfind('.'); dot != std::string::npos && dot > text.rfind(':'))
            screen = std::atoi(text.c_str() + dot + 1);
    }
    std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    // The 1 asks for an existing atom only. If nobody has created the name, the reply holds no
    // atom and so no compositing manager owns it.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    bool owned = false;
    if (atom->atom != XCB_ATOM_NONE) {
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        // A missing reply counts as unowned. The caller owns xcb replies, hence the free calls,
        // which accept null.
        owned = owner && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
    }
    std::free(atom);
    return owned;
}

QPalette menuPalette(ColorScheme scheme) {
    QPalette palette;
    QColor text = MenuPalette::qcolor(MenuPalette::primary(scheme));
    QColor background = MenuPalette::qcolor(NativeMenuBackdrop::windowBackground(scheme));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, text);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::Button, background);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::ToolTipBase, background);
    palette.setColor(QPalette::Highlight, MenuPalette::qcolor(MenuPalette::highlight));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    return palette;
}

MenuEffectView::MenuEffectView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void MenuEffectView::update(const NativeMenuBackdrop& backdrop, ColorScheme windowScheme, bool configuresWindow,
                            std::shared_ptr<MenuWindowPresentation> presentation) {
    presentation_ = std::move(presentation);
    configuresWindow_ = configuresWindow;
    // Compared before the fields are overwritten. The fields are then set before
    // configureWindow(), which reads them.
    bool changed = !(backdrop_ == backdrop) || windowScheme_ != windowScheme;
    backdrop_ = backdrop;
    windowScheme_ = windowScheme;
    configureWindow();
    if (changed) QWidget::update();
}

void MenuEffectView::configureWindow() {
    // Reset first, so that each early return below leaves an opaque base.
    translucent_ = false;
    if (!configuresWindow_) return;
    QWidget* w = window();
    // A view without a parent is its own window, and there is nothing to configure yet.
    if (!w || w == this) return;
    translucent_ = displayComposites();
    if (!w->testAttribute(Qt::WA_TranslucentBackground)) w->setAttribute(Qt::WA_TranslucentBackground);
    QPalette palette = menuPalette(scheme());
    // Setting a palette sends change events through the window's widgets, so an equal one is not
    // set again.
    if (w->palette() != palette) w->setPalette(palette);
    if (presentation_) presentation_->window = w;
}

void MenuEffectView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    backdrop_.paint(painter, rect(), windowScheme_, translucent_);
}

bool MenuEffectView::event(QEvent* event) {
    bool handled = QWidget::event(event);
    // Each time the view lands in a window, that window is configured.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) configureWindow();
    return handled;
}

} // namespace ostrel
