// The monitor window's history sheet across minimizing, offscreen: it goes with the window's content
// and comes back with it.

#include "Kaltro/Monitor/MonitorView.hpp"
#include "Kaltro/Monitor/Widgets/MonitorContent.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include <QApplication>
#include <QDialog>
#include <QPointer>

#include <gtest/gtest.h>

namespace ostrel::testing {
namespace {

// The view environment is shared by the whole process and here points at members of this fixture.
// The destructor puts back a default one, so a later test does not follow pointers to a destroyed
// clock or appearance.
struct MonitorSheetTest : StoreFixture {
    MonitorSheetTest() {
        offscreenApplication();
        auto& environment = MonitorViewEnvironment::shared();
        environment.clock = &clock;
        environment.appearance = &appearance;
        environment.macOS12OrLater = [] { return true; };
        environment.legacyHistoryLook = [] { return false; };
        clock.setWall(at(0.5));
        make({snapshotAt(at(0), {reading("TC0P", SensorGroup::cpu, 60)})});
    }
    ~MonitorSheetTest() override { MonitorViewEnvironment::shared() = {}; }

    // Qt events can queue main queue work and that work can post new events, so the two are run in
    // turn for a few rounds.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            drain();
        }
    }

    platform::FakeAppearance appearance;
};

TEST_F(MonitorSheetTest, MinimizingKeepsTheHistorySheetForTheRestoredWindow) {
    MonitorView view(*store);
    view.resize(1148, 980);
    view.show();
    settle();
    view.presentation().setShowHistory(true);
    settle();
    // A QPointer turns null when its dialog is deleted, so the check after minimizing holds
    // whether the sheet was hidden or destroyed.
    QPointer<QDialog> first = view.historySheet();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->isVisible());

    view.setWindowState(Qt::WindowMinimized);
    settle();
    EXPECT_EQ(view.content(), nullptr);
    EXPECT_TRUE(first.isNull() || !first->isVisible()) << "no sheet over a minimized window";
    // The wish to show the history outlives the sheet itself, and the restored window relies on it
    // to bring the sheet back.
    EXPECT_TRUE(view.presentation().showHistory());

    view.setWindowState(Qt::WindowNoState);
    view.show();
    settle();
    ASSERT_NE(view.content(), nullptr);
    ASSERT_NE(view.historySheet(), nullptr) << "the sheet comes back with the window";
    EXPECT_TRUE(view.historySheet()->isVisible());
    EXPECT_TRUE(view.presentation().showHistory());

    // Closing it by hand still ends it for good.
    view.historySheet()->reject();
    settle();
    // Unlike minimizing, rejecting the dialog clears the wish too.
    EXPECT_FALSE(view.presentation().showHistory());
    EXPECT_EQ(view.historySheet(), nullptr);
}

} // namespace
} // namespace ostrel::testing
