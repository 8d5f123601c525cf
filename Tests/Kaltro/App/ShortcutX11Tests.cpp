// The X11 back end of the global shortcuts, in process against an X server of the test's own, with
// presses made through XTest and a second X client that takes a combination first.

#include "Kaltro/Core/GlobalShortcutService.hpp"
#include "Platform/HotKeys/HotKeys.hpp"
#include "Platform/HotKeys/KeyCodes.hpp"

#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/XServer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QGuiApplication>

#include <X11/keysym.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel;

namespace {

constexpr std::uint32_t controlOption = platform::controlKey | platform::optionKey;
const RecordedShortcut controlOptionK{40, controlOption, "\xE2\x8C\x83\xE2\x8C\xA5K"};
const RecordedShortcut controlOptionJ{38, controlOption, "\xE2\x8C\x83\xE2\x8C\xA5J"};

// The X server and the application on it, for the whole program.
class TestDisplay final : public ::testing::Environment {
public:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        server_ = std::make_unique<ostrel::testing::XServer>();
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "KaltroShortcutX11Tests";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QGuiApplication>(argc, argv);
    }
    void TearDown() override {
        application_.reset();
        server_.reset();
    }

private:
    std::unique_ptr<ostrel::testing::XServer> server_;
    std::unique_ptr<QGuiApplication> application_;
};

// Presses the keys through XTest and lets the application take the events in: until `taken` holds,
// or for a short look where the press must change nothing.
void press(const std::vector<xcb_keysym_t>& keys, const std::function<bool()>& taken = nullptr) {
    ostrel::testing::XKeyboard().press(keys);
    QElapsedTimer waited;
    waited.start();
    const qint64 limit = taken ? ostrel::testing::scaled(ostrel::testing::settleLimit).count() : 300;
    while (waited.elapsed() < limit && !(taken && taken())) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Another X client, holding grabs of its own on the root window.
struct OtherClient : ostrel::testing::XKeyboard {
    // Whether X let this client grab the key with Control and Alt.
    bool grab(xcb_keysym_t symbol) {
        xcb_generic_error_t* error =
            xcb_request_check(connection(),
                              xcb_grab_key_checked(connection(), 0, root(), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                                   keyCode(symbol), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }
    // Whether the server has given this client a press of a key it grabbed.
    bool pressed() {
        return ostrel::testing::eventually([&] {
            bool seen = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection())) {
                seen = seen || (event->response_type & ~0x80) == XCB_KEY_PRESS;
                std::free(event);
            }
            return seen;
        });
    }
};

OstrelSettings settings(bool mainEnabled, bool menuEnabled) {
    OstrelSettings value;
    value.mainShortcutEnabled = mainEnabled;
    value.menuShortcutEnabled = menuEnabled;
    value.mainShortcut = controlOptionK;
    value.menuShortcut = controlOptionJ;
    return value;
}

} // namespace

TEST(ShortcutsOnX11, APressRunsTheActionOnceAndATakenCombinationIsNamed) {
    OtherClient other;
    ASSERT_TRUE(other.grab(XK_j));

    GlobalShortcutService service;
    int main = 0;
    int menu = 0;
    service.showMainWindow = [&] { ++main; };
    service.toggleMenu = [&] { ++menu; };
    service.configure(settings(true, true));
    EXPECT_EQ(service.message(), controlOptionJ.label + " is already in use or unavailable. Record another shortcut.");
    EXPECT_EQ(service.usable(), std::set<int>{0});

    press({XK_Control_L, XK_Alt_L, XK_k}, [&] { return main == 1; });
    EXPECT_EQ(main, 1);
    // CapsLock does not disable it.
    press({XK_Caps_Lock});
    press({XK_Control_L, XK_Alt_L, XK_k}, [&] { return main == 2; });
    press({XK_Caps_Lock});
    EXPECT_EQ(main, 2);
    EXPECT_EQ(menu, 0);
}

TEST(ShortcutsOnX11, UnregisteringFreesTheKey) {
    GlobalShortcutService service;
    int main = 0;
    service.showMainWindow = [&] { ++main; };
    service.configure(settings(true, false));
    ASSERT_EQ(service.usable(), std::set<int>{0});
    OtherClient other;
    EXPECT_FALSE(other.grab(XK_k));

    service.configure(settings(false, false));
    EXPECT_TRUE(other.grab(XK_k));
    press({XK_Control_L, XK_Alt_L, XK_k});
    // The press was made, and went to the other client that holds the combination now.
    EXPECT_TRUE(other.pressed());
    EXPECT_EQ(main, 0);
}

TEST(ShortcutsOnX11, RefusedKeysAreReportedWithoutEndingTheApplication) {
    platform::HotKeys& keys = platform::HotKeys::system();
    platform::EventHotKeyRef ref = 7;
    EXPECT_EQ(keys.registerHotKey(999, platform::cmdKey, {1, 1}, &ref), platform::eventHotKeyInvalidErr);
    EXPECT_EQ(ref, 0U);
    // The same combination twice in this process is taken too, and ungrabbing what was never
    // grabbed is harmless.
    ASSERT_EQ(keys.registerHotKey(18, controlOption, {1, 1}, &ref), platform::noErr);
    platform::EventHotKeyRef again = 0;
    EXPECT_EQ(keys.registerHotKey(18, controlOption, {1, 2}, &again), platform::eventHotKeyExistsErr);
    keys.unregisterHotKey(ref);
    keys.unregisterHotKey(ref);
    keys.unregisterHotKey(12345);
    EXPECT_EQ(keys.registerHotKey(18, controlOption, {1, 1}, &ref), platform::noErr);
    keys.unregisterHotKey(ref);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TestDisplay);
    return RUN_ALL_TESTS();
}
