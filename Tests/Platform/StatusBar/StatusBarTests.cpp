#include "Platform/StatusBar/StatusBar.hpp"
#include "Platform/StatusBar/StripWindow.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Support/Eventually.hpp"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace ostrel::platform {
namespace {

// The strip named in the environment is taken without asking for a tray; a tray named there is
// taken when one answers, else the strip with a line that says why.
TEST(StatusBarHost, TheEnvironmentChoosesAndATrayThatDoesNotAnswerFallsBackToTheStrip) {
    struct Case {
        const char* environment;
        bool trayAnswers;
        StatusBarHost host;
        bool asked;
        bool notice;
    };
    for (const Case& c :
         {Case{nullptr, true, StatusBarHost::tray, true, false}, Case{nullptr, false, StatusBarHost::strip, true, false},
          Case{"strip", true, StatusBarHost::strip, false, false}, Case{"tray", true, StatusBarHost::tray, true, false},
          Case{"tray", false, StatusBarHost::strip, true, true}, Case{"", true, StatusBarHost::tray, true, false},
          Case{"Strip", false, StatusBarHost::strip, true, false}}) {
        const std::string label = std::string(c.environment ? c.environment : "(unset)") + " " +
                                  (c.trayAnswers ? "with a tray" : "without a tray");
        bool asked = false;
        std::ostringstream notices;
        EXPECT_EQ(chooseStatusBarHost(
                      c.environment,
                      [&] {
                          asked = true;
                          return c.trayAnswers;
                      },
                      notices),
                  c.host)
            << label;
        EXPECT_EQ(asked, c.asked) << label;
        if (!c.notice) {
            EXPECT_EQ(notices.str(), "") << label;
            continue;
        }
        // One line that names the setting and where the item is instead.
        const std::string line = notices.str();
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_NE(line.find("OSTREL_STATUS_ITEM=tray"), std::string::npos) << line;
        EXPECT_NE(line.find("strip"), std::string::npos) << line;
    }
}

TEST(ScreenGeometry, FlipsAboutThePrimaryScreen) {
    QRectF primary(0, 0, 1440, 900);
    // The strip's place at the top right of a 1440 × 900 screen.
    Rect bottomLeft = toBottomLeft(QRectF(1400, 0, 40, 24), primary);
    EXPECT_EQ(bottomLeft, (Rect{1400, 876, 40, 24}));
    EXPECT_EQ(toTopLeft(bottomLeft, primary), QRectF(1400, 0, 40, 24));
    // A second screen above and left of a primary that does not start at Qt's origin.
    QRectF offset(100, 200, 1000, 800);
    Rect above = toBottomLeft(QRectF(0, 0, 300, 200), offset);
    EXPECT_EQ(above, (Rect{-100, 800, 300, 200}));
    EXPECT_EQ(toTopLeft(above, offset), QRectF(0, 0, 300, 200));
}

// The strip is the button: its size follows the image, it sits at the top right, it carries the
// class names the window reports look for, and a click on it runs the action after the local
// monitors let it through.
TEST(StripHost, IsTheButtonAtTheTopRight) {
    ostrel::testing::offscreenApplication();
    auto bar = StatusBar::make(StatusBarHost::strip);
    std::shared_ptr<StatusItem> item = bar->statusItem(NSVariableStatusItemLength);
    StatusBarButton* button = item->button();
    ASSERT_NE(button, nullptr);
    QImage image(QSize(112, 48), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::black);
    button->setImage(image);
    int clicks = 0;
    button->setAction([&] { ++clicks; });

    QWidget* strip = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (QString(widget->metaObject()->className()) == "NSStatusBarWindow") strip = widget;
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(strip->windowTitle().isEmpty());
    EXPECT_TRUE(strip->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    auto* stripButton = strip->findChild<NSStatusBarButton*>();
    ASSERT_NE(stripButton, nullptr);
    EXPECT_STREQ(stripButton->metaObject()->className(), "NSStatusBarButton");

    QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(strip->geometry(), QRect(available.right() + 1 - 56, available.top(), 56, 24));
    EXPECT_EQ(button->frameOnScreen(), toBottomLeft(strip->geometry()));
    EXPECT_TRUE(button->hasWindow());
    EXPECT_TRUE(button->windowVisible());
    EXPECT_EQ(button->window(), strip->windowHandle());

    int seen = 0;
    bool swallow = true;
    auto token = bar->monitors().addLocalMonitor(eventMask(EventType::leftMouseDown),
                                                 [&](const MonitoredEvent& event) -> std::optional<MonitoredEvent> {
                                                     ++seen;
                                                     EXPECT_EQ(event.window, strip->windowHandle());
                                                     if (swallow) return std::nullopt;
                                                     return event;
                                                 });
    ASSERT_TRUE(token);
    QTest::mouseClick(strip->windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(clicks, 0) << "a swallowed press is no click";
    swallow = false;
    QTest::mouseClick(strip->windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(clicks, 1);

    bar->removeStatusItem(item);
    EXPECT_FALSE(item->isVisible());
    EXPECT_FALSE(strip->isVisible());
}

// Told to use a tray where none answers, the bar puts its item in the strip, on screen, and says so.
TEST(StripHost, IsShownWhenTheNamedTrayDoesNotAnswer) {
    ostrel::testing::offscreenApplication();
    std::ostringstream notices;
    auto bar = StatusBar::make(
        "tray", [] { return false; }, notices);
    std::shared_ptr<StatusItem> item = bar->statusItem(NSVariableStatusItemLength);
    StatusBarButton* button = item->button();
    ASSERT_NE(button, nullptr);
    QImage image(QSize(40, 24), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    button->setImage(image);

    QWidget* strip = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (QString(widget->metaObject()->className()) == "NSStatusBarWindow" && widget->isVisible()) strip = widget;
    ASSERT_NE(strip, nullptr) << "no strip on screen";
    EXPECT_EQ(button->window(), strip->windowHandle());
    EXPECT_TRUE(button->windowVisible());
    EXPECT_NE(notices.str().find("OSTREL_STATUS_ITEM=tray"), std::string::npos) << notices.str();
    bar->removeStatusItem(item);
}

// A tray click arrives as a focus loss and then the click: the held loss becomes a click on the
// button, which the local monitors let through to the action. A loss without a click is reported
// once the hold has passed.
TEST(EventMonitors, ATrayClickAfterAFocusLossIsAClickOnTheButton) {
    ostrel::testing::offscreenApplication();
    EventMonitors monitors(false);
    monitors.holdFocusLosses(std::chrono::milliseconds(50));
    std::vector<MonitoredEvent> local;
    int global = 0;
    int actions = 0;
    monitors.addLocalMonitor(eventMask(EventType::leftMouseDown), [&](const MonitoredEvent& event) {
        local.push_back(event);
        return std::optional(event);
    });
    monitors.addGlobalMonitor(eventMask(EventType::leftMouseDown), [&](const MonitoredEvent&) { ++global; });

    monitors.focusLost();
    monitors.deliverButtonClick(nullptr, [&] { ++actions; });
    QTest::qWait(120);
    EXPECT_EQ(global, 0);
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(local, (std::vector<MonitoredEvent>{{EventType::leftMouseDown, kVKUnknown, nullptr}}));

    monitors.focusLost();
    EXPECT_TRUE(QTest::qWaitFor([&] { return global == 1; },
                                static_cast<int>(ostrel::testing::scaled(ostrel::testing::settleLimit).count())));
    EXPECT_EQ(global, 1);
}

// A handler may remove monitors while the event is being delivered; removed ones are not asked.
TEST(EventMonitors, AHandlerMayRemoveMonitors) {
    EventMonitors monitors(false);
    std::optional<EventMonitors::Token> second;
    int secondCalls = 0;
    auto first = monitors.addLocalMonitor(eventMask(EventType::keyDown), [&](const MonitoredEvent&) {
        monitors.removeMonitor(*second);
        return std::optional<MonitoredEvent>();
    });
    second = monitors.addLocalMonitor(eventMask(EventType::keyDown), [&](const MonitoredEvent& event) {
        ++secondCalls;
        return std::optional(event);
    });
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(monitors.deliverLocal({EventType::keyDown, kVKEscape, nullptr}));
    EXPECT_TRUE(monitors.deliverLocal({EventType::leftMouseDown, kVKUnknown, nullptr})) << "outside the masks";
    EXPECT_EQ(secondCalls, 0);
}

} // namespace
} // namespace ostrel::platform
