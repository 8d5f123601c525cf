/*
 * Runs tables of cases through two calculations of the status item: the frame of the panel for a
 * given anchor, and whether the item can be seen. Both take plain rectangles and flags, so no
 * item, window or application is needed. Rectangles are x, y, width and height from the bottom
 * left, so y + height is the top edge.
 */
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using platform::Rect;

TEST(StatusItemGeometry, ThePanelHangsUnderItsAnchorWithinTheVisibleFrame) {
    struct Case {
        const char* what;
        Rect anchor;
        Rect visibleFrame;
        Rect frame;
    };
    const Rect screen{0, 0, 1440, 875};
    // The panel is 320 wide, centred on the anchor and kept 8 from the sides. At the right edge
    // the centre 1420 would give x = 1260, but 1440 - 8 - 320 = 1112 is the limit. The top is 875
    // - 4 = 871, so the height is 863 above the bottom margin of 8. On the tiny screen the width
    // is held at 1, and the right limit, 10 - 8 - 1 = 1, wins over the left margin.
    for (const Case& c : {
             Case{"under a button at the right edge", {1400, 876, 40, 24}, screen, {1112, 8, 320, 863}},
             Case{"a button centred at x = 50 keeps 8 from the left", {30, 876, 40, 24}, screen, {8, 8, 320, 863}},
             Case{"a narrow screen narrows the panel", {100, 876, 40, 24}, {0, 0, 200, 875}, {8, 8, 184, 863}},
             Case{"without an anchor: centred, 4 below the top", {720, 875, 0, 0}, screen, {560, 8, 320, 863}},
             Case{"a tiny screen still gives a panel", {0, 30, 10, 10}, {0, 0, 10, 20}, {1, 8, 1, 8}},
         })
        EXPECT_EQ(LegacyStatusItem::anchoredFrame(c.anchor, c.visibleFrame), c.frame) << c.what;
}

TEST(StatusItemGeometry, VisibilityOfTheItem) {
    using Facts = LegacyStatusItem::VisibilityFacts;
    const std::vector<Rect> screens{{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
    Facts onScreen{.buttonFrame = {1400, 876, 40, 24}, .screens = screens, .notches = {}};
    // Changes a copy of the visible item, so each case differs from it in one fact.
    auto with = [&](auto change) {
        Facts facts = onScreen;
        change(facts);
        return facts;
    };
    struct Case {
        const char* what;
        Facts facts;
        MenuBarItemVisibility visibility;
    };
    // Missing facts, such as no window or no screens, give undetermined rather than hidden. The
    // button at x = 1420 ends at 1460 and is covered by both screens together, yet it is hidden:
    // it must lie within one.
    for (const Case& c : {
             Case{"wholly on one screen", onScreen, MenuBarItemVisibility::visible},
             Case{"on the second screen", with([](Facts& f) {
                      // The top edge is 1056 + 24 = 1080, exactly that of the screen, and touching
                      // it still counts as inside.
                      f.buttonFrame = {3000, 1056, 40, 24};
                  }),
                  MenuBarItemVisibility::visible},
             Case{"switched off", with([](Facts& f) { f.itemVisible = false; }), MenuBarItemVisibility::hidden},
             Case{"no button", with([](Facts& f) { f.hasButton = false; }), MenuBarItemVisibility::undetermined},
             Case{"no window", with([](Facts& f) { f.hasWindow = false; }), MenuBarItemVisibility::undetermined},
             Case{"window not shown", with([](Facts& f) { f.windowVisible = false; }),
                  MenuBarItemVisibility::undetermined},
             Case{"button hidden", with([](Facts& f) { f.buttonHidden = true; }), MenuBarItemVisibility::hidden},
             Case{"zero-sized button", with([](Facts& f) { f.buttonFrame.width = 0; }),
                  MenuBarItemVisibility::undetermined},
             Case{"no screens", with([](Facts& f) { f.screens.clear(); }), MenuBarItemVisibility::undetermined},
             Case{"only partly on a screen", with([](Facts& f) { f.buttonFrame.x = 1420; }),
                  MenuBarItemVisibility::hidden},
             Case{"pushed off every screen", with([](Facts& f) { f.buttonFrame.x = -200; }),
                  MenuBarItemVisibility::hidden},
             Case{"behind a notch", with([](Facts& f) {
                      // This notch spans x 1380 to 1580 and so covers the button, which spans 1400
                      // to 1440.
                      f.notches = {{1380, 868, 200, 32}};
                  }),
                  MenuBarItemVisibility::hidden},
             Case{"beside a notch", with([](Facts& f) {
                      f.notches = {{600, 868, 200, 32}};
                  }),
                  MenuBarItemVisibility::visible},
         })
        EXPECT_EQ(LegacyStatusItem::visibility(c.facts), c.visibility) << c.what;
}

} // namespace
} // namespace ostrel
