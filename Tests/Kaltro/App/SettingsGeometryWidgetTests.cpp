// The settings window's geometry, offscreen: the window cannot grow past its content.

#include "Tests/Kaltro/SettingsWidgets/SettingsWidgetFixture.hpp"

#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"

#include <QMainWindow>

#include <gtest/gtest.h>

namespace ostrel::testing {
namespace {

TEST_F(SettingsWidgetTest, TheWindowStaysTheSizeOfItsContent) {
    SettingsWindowCoordinator& coordinator = SettingsWindowCoordinator::shared();
    coordinator.show(*shared);
    deliverEvents();
    drain();
    QMainWindow* window = coordinator.window();
    ASSERT_NE(window, nullptr);
    const auto check = [&](const char* when) {
        const QSize content = coordinator.layout().contentSize();
        ASSERT_EQ(window->centralWidget()->size(), content) << when;
        EXPECT_EQ(window->minimumSize(), window->maximumSize()) << when << ": not resizable";
        EXPECT_EQ(window->width(), content.width()) << when;
        // What a window manager's resize asks for is refused: no blank space beside or below.
        const QSize before = window->size();
        window->resize(before + QSize(240, 160));
        deliverEvents();
        EXPECT_EQ(window->size(), before) << when;
        EXPECT_EQ(window->centralWidget()->geometry().bottom(), window->rect().bottom()) << when;
    };
    check("as opened");
    // A new content size (another screen) moves the fixed size with it.
    const QSize opened = coordinator.layout().contentSize();
    coordinator.layout().setContentSize({640, 480});
    for (int i = 0; i < 4; ++i) { // the view resizes on a later turn, and the window on the next
        deliverEvents();
        drain();
    }
    check("after a new content size");
    coordinator.layout().setContentSize(opened);
    window->close();
    drain();
}

} // namespace
} // namespace ostrel::testing
