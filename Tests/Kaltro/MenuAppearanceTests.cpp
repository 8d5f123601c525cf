/*
 * Pins down the lookups that turn a menu theme into an overlay opacity, a native appearance, a
 * surface colour, a title and a raw name. They are free functions called with a theme, so the
 * tests need no setup and no order. The `system` theme is the special case: it is not dark and has
 * neither a native appearance nor a surface, yet it still has a title and an opacity.
 */
#include "Kaltro/Model/MenuAppearance.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(MenuAppearance, OverlayOpacityFollowsAccessibilitySettings) {
    // The second argument wins over the third: darkSlate gives 0.72 with neither set, 0.96 with
    // the third alone and 1.0 with both.
    EXPECT_EQ(overlayOpacity(MenuAppearance::system, false, false), 0.0);
    EXPECT_EQ(overlayOpacity(MenuAppearance::system, true, false), 1.0);
    EXPECT_EQ(overlayOpacity(MenuAppearance::system, false, true), 0.96);
    EXPECT_EQ(overlayOpacity(MenuAppearance::darkSlate, false, false), 0.72);
    EXPECT_EQ(overlayOpacity(MenuAppearance::darkSlate, false, true), 0.96);
    EXPECT_EQ(overlayOpacity(MenuAppearance::darkSlate, true, true), 1.0);
    EXPECT_EQ(overlayOpacity(MenuAppearance::midnight, false, false), 0.8);
}

TEST(MenuAppearance, DarkThemesAndNativeAppearances) {
    int dark = 0;
    for (MenuAppearance theme : allCases<MenuAppearance>()) {
        // isDark adds 0 or 1 here, so a new dark theme must also raise the total of 4 expected
        // below.
        dark += isDark(theme);
        if (theme != MenuAppearance::system) {
            EXPECT_EQ(nativeAppearance(theme), isDark(theme) ? NativeAppearance::darkAqua : NativeAppearance::aqua);
        }
    }
    EXPECT_EQ(dark, 4);
    EXPECT_FALSE(isDark(MenuAppearance::system));
    EXPECT_EQ(nativeAppearance(MenuAppearance::system), std::nullopt);
    EXPECT_EQ(nativeAppearance(MenuAppearance::obsidian), NativeAppearance::darkAqua);
    EXPECT_EQ(nativeAppearance(MenuAppearance::iceBlue), NativeAppearance::aqua);
}

TEST(MenuAppearance, SurfacesAndTitles) {
    EXPECT_EQ(surface(MenuAppearance::system), std::nullopt);
    EXPECT_EQ(surface(MenuAppearance::midnight), (SrgbColor{22 / 255.0, 33 / 255.0, 52 / 255.0, 1}));
    EXPECT_EQ(title(MenuAppearance::coolPorcelain), "Cool Porcelain");
    EXPECT_EQ(title(MenuAppearance::system), "Follow System");
}

TEST(MenuAppearance, RawValuesAreCaseSensitiveCaseNames) {
    EXPECT_EQ(fromRawValue<MenuAppearance>("milkGlass"), MenuAppearance::milkGlass);
    EXPECT_EQ(fromRawValue<MenuAppearance>("MilkGlass"), std::nullopt);
    EXPECT_EQ(rawValue(MenuAppearance::darkSlate), "darkSlate");
    EXPECT_EQ(allCases<MenuAppearance>().front(), MenuAppearance::system);
    EXPECT_EQ(allCases<MenuAppearance>().back(), MenuAppearance::darkSlate);
}

} // namespace
} // namespace ostrel
