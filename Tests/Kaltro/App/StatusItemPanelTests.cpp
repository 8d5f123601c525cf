/*
 * Drives a status item with clicks, keys and settings changes over a fake status bar and checks
 * when its panel opens and closes. The fixture builds the store, the bar and the item in that
 * order, and a content factory fills the panel with plain widgets whose number, height and life
 * the tests watch. Clicks and keys inside the application act at once, while global clicks and
 * store changes pass through the main queue, so tests call drain before they look.
 */
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"

#include "Kaltro/Core/FanStatusImage.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "OffscreenApplication.hpp"
#include "StoreFixture.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QTest>
#include <QWindow>

namespace ostrel::testing {
namespace {

using platform::EventType;
using platform::FakeStatusItem;
using platform::Rect;

// A window of the application that records the keys it receives.
class OtherWindow final : public QWidget {
public:
    OtherWindow() {
        resize(200, 100);
        // Shown at once, because the tests need its native window, and a preview needs a window
        // that is on the screen.
        show();
    }
    std::vector<int> keys;

protected:
    // Records just the keys that get through to the window, so a swallowed key leaves the list as
    // it was.
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

// The item over a fake status bar on one 1440 × 900 screen whose menu bar takes the top 25 points.
struct StatusItemFixture : StoreFixture {
    StatusItemFixture() {
        // Qt needs the application object before the first widget is made.
        offscreenApplication();
        bar = std::make_unique<
            platform::StatusBar>(FakeStatusItem::factory(&made), std::make_unique<platform::EventMonitors>(), [] {
            return std::vector<platform::ScreenFrames>{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
        });
        LegacyStatusItem::setContentFactory([this](MonitorStore&, double height) {
            auto content = std::make_unique<QWidget>();
            // The caller takes ownership of the widget. The list keeps a QPointer, which turns
            // null once the widget is deleted.
            contents.push_back(content.get());
            heights.push_back(height);
            return content;
        });
        item = std::make_unique<LegacyStatusItem>(make(), *bar);
    }
    ~StatusItemFixture() override {
        // The item goes first, while the bar and the store it was built on still exist. The
        // factory captures this fixture, so it must be taken back before the fixture is gone.
        item.reset();
        LegacyStatusItem::setContentFactory({});
        // Widgets released with deleteLater wait for an event loop, so their deletion is forced
        // here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The first entry belongs to the fixture's own item, also when a test builds a second one.
    FakeStatusItem& fake() { return *made.at(0); }
    bool panelOpen() const { return item->panel() && item->panel()->isVisible(); }
    // A mouse-down in another application, as the desktop reports it.
    void clickElsewhere() {
        bar->monitors().deliverGlobal({EventType::leftMouseDown, platform::kVKUnknown, nullptr});
        drain();
    }

    std::vector<FakeStatusItem*> made;
    std::unique_ptr<platform::StatusBar> bar;
    std::vector<QPointer<QWidget>> contents;
    std::vector<double> heights;
    std::unique_ptr<LegacyStatusItem> item;
};

TEST_F(StatusItemFixture, TheButtonShowsTheStoreImageAndTogglesThePanelOnce) {
    EXPECT_EQ(LegacyStatusItem::current(), item.get());
    ASSERT_TRUE(store->statusIndicator());
    EXPECT_EQ(fake().image, *store->statusIndicator());
    EXPECT_EQ(fake().toolTip, FanStatusImage::lines(*store->statusIndicator()));
    EXPECT_EQ(fake().accessibilityLabel, "Ostrel: temperatures and fan speeds");
    // A new image from the store reaches the button on a later turn of the main queue.
    StatusIndicatorImage before = store->statusIndicator();
    OstrelSettings settings = store->settings().value();
    settings.showThermometer = !settings.showThermometer;
    store->settings().setValue(settings);
    drain(); // the store applies the settings
    // Without a really different image the comparison below would pass even if the item had not
    // updated.
    ASSERT_NE(store->statusIndicator(), before);
    drain(); // then the item reads the new image
    EXPECT_EQ(fake().image, *store->statusIndicator());

    fake().click();
    ASSERT_TRUE(panelOpen());
    OstrelMenuPanel& panel = *item->panel();
    // Qt measures from the top left, so the geometry is converted first. The height of 863 is also
    // what the content factory was given.
    EXPECT_EQ(platform::toBottomLeft(panel.geometry()), (Rect{1112, 8, 320, 863}));
    EXPECT_EQ(heights, std::vector<double>{863});
    EXPECT_TRUE(panel.canBecomeKeyWindow());
    EXPECT_FALSE(panel.canBecomeMainWindow());
    EXPECT_EQ(panel.windowTitle(), "Ostrel");

    // The second click passes the local monitor (it is on the button) and the action closes.
    fake().click();
    drain();
    EXPECT_FALSE(panelOpen());
    // If the mouse-down had closed the panel first, the button's action would have found it closed
    // and opened it again with a second content.
    EXPECT_EQ(contents.size(), 1u) << "closed once, not reopened";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(contents.at(0).isNull()) << "no content while hidden";
}

TEST_F(StatusItemFixture, ClicksElsewhereCloseTheOpenPanel) {
    OtherWindow other;
    item->show();
    ASSERT_TRUE(panelOpen());
    QTest::mouseClick(item->panel()->windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(panelOpen()) << "a click in the panel";
    QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_FALSE(panelOpen()) << "a click in another window of the application";

    item->show();
    bar->monitors().deliverGlobal({EventType::rightMouseDown, platform::kVKUnknown, nullptr});
    EXPECT_TRUE(panelOpen()) << "the global monitor acts on the next turn of the main queue";
    drain();
    EXPECT_FALSE(panelOpen());
}

TEST_F(StatusItemFixture, APreviewIgnoresClicksAndEndsWithEscapeWhichItSwallows) {
    OtherWindow settings;
    item->showAppearancePreview(&settings);
    ASSERT_TRUE(panelOpen());
    ASSERT_TRUE(item->isPreviewing());
    // The preview must not take the focus, so that keys keep going to the settings window.
    EXPECT_FALSE(item->panel()->canBecomeKeyWindow());
    EXPECT_TRUE(item->panel()->windowFlags() & Qt::WindowDoesNotAcceptFocus);

    QTest::mouseClick(settings.windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    clickElsewhere();
    EXPECT_TRUE(panelOpen());
    // A second request while the preview is open has to leave it alone, so the factory has still
    // run once.
    item->showAppearancePreview(&settings);
    EXPECT_EQ(contents.size(), 1u) << "an open preview is not rebuilt";

    QTest::keyClick(settings.windowHandle(), Qt::Key_A);
    EXPECT_EQ(settings.keys, std::vector<int>{Qt::Key_A});
    EXPECT_TRUE(panelOpen());
    QTest::keyClick(settings.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(settings.keys, std::vector<int>{Qt::Key_A}) << "Escape is swallowed";
    EXPECT_FALSE(panelOpen());
    EXPECT_FALSE(item->isPreviewing());

    // Once the preview has ended, Escape goes to the window again.
    QTest::keyClick(settings.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(settings.keys, (std::vector<int>{Qt::Key_A, Qt::Key_Escape}));
}

TEST_F(StatusItemFixture, APreviewNeedsAShownWindow) {
    OtherWindow settings;
    settings.hide();
    item->showAppearancePreview(&settings);
    EXPECT_FALSE(panelOpen());
    // Qt counts a minimized window as visible, so the check has to look at more than isVisible.
    settings.showMinimized();
    item->showAppearancePreview(&settings);
    EXPECT_FALSE(panelOpen());
}

TEST_F(StatusItemFixture, EscapeClosesTheOpenPanel) {
    item->show();
    ASSERT_TRUE(panelOpen());
    QTest::keyClick(item->panel()->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(panelOpen());
}

TEST_F(StatusItemFixture, ShowingTheSettingsWindowClosesThePanel) {
    item->show();
    ASSERT_TRUE(panelOpen());
    SettingsWindowCoordinator& settings = SettingsWindowCoordinator::shared();
    settings.show(*store);
    drain();
    ASSERT_NE(settings.window(), nullptr);
    EXPECT_TRUE(settings.window()->isVisible());
    EXPECT_FALSE(panelOpen());
    // The coordinator is shared and outlives this test, so its window is closed before the store
    // it shows goes away.
    settings.window()->close();
    drain();
}

TEST_F(StatusItemFixture, AButtonInTheLowerHalfOfItsScreenIsNoAnchor) {
    fake().frame = {700, 100, 40, 24};
    item->show();
    ASSERT_TRUE(panelOpen());
    // The height tells the two outcomes apart. The button's centre, 720, is also the middle of the
    // screen, so x would be 560 either way, but a panel hung under y = 100 could not be 863 high.
    EXPECT_EQ(platform::toBottomLeft(item->panel()->geometry()), (Rect{560, 8, 320, 863}));
}

TEST_F(StatusItemFixture, StopRemovesTheItemAndOnlyItsOwnCurrent) {
    // Building a second item makes it the current one, in place of the fixture's.
    LegacyStatusItem other(*store, *bar);
    EXPECT_EQ(LegacyStatusItem::current(), &other);
    item->show();
    // Stopping has to close an open panel as well as take the item off the bar, and it may clear
    // the current item just when that is the one being stopped.
    item->stop();
    EXPECT_FALSE(panelOpen());
    EXPECT_FALSE(fake().visible);
    EXPECT_EQ(item->visibility(), MenuBarItemVisibility::hidden);
    EXPECT_EQ(LegacyStatusItem::current(), &other) << "another item stays current";
    other.stop();
    EXPECT_EQ(LegacyStatusItem::current(), nullptr);
}

} // namespace
} // namespace ostrel::testing
