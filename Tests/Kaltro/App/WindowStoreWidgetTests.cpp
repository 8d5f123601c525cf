// The windows that work on the store, offscreen: the router, the legacy menus, the scene windows'
// commands and the launch report the delegate writes.

#include "ManualMainQueue.hpp"
#include "OffscreenApplication.hpp"
#include "StoreFixture.hpp"

#include "Kaltro/App/KaltroApplication.hpp"
#include "Kaltro/App/OstrelAppDelegate.hpp"
#include "Kaltro/App/OstrelWindowRouter.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/Monitor/MonitorView.hpp"
#include "Kaltro/Settings/SettingsView.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostrel::testing {
namespace {

// A menu's items as "title|shortcut", separators as "-".
std::vector<std::string> items(const QMenu& menu) {
    // toString() gives the portable form, so the shortcuts read the same on every platform. An
    // action without a shortcut keeps the bar, as in "Rescan Sensors|".
    std::vector<std::string> list;
    for (QAction* action : menu.actions())
        list.push_back(action->isSeparator() ? "-"
                                             : (action->text() + "|" + action->shortcut().toString()).toStdString());
    return list;
}

std::vector<std::string> titles(const QMenuBar& bar) {
    std::vector<std::string> list;
    for (QAction* action : bar.actions()) list.push_back(action->text().toStdString());
    return list;
}

// These tests use `shared`, and the base's `store` stays null. Base helpers that go through
// `store`, such as change() and countNotices(), must not be called here.
struct StoreWindowTest : StoreFixture {
    StoreWindowTest() {
        // Has to come first: Qt widgets need an application object before the first of them is
        // made.
        offscreenApplication();
        shared = std::make_shared<MonitorStore>(
            std::vector<TelemetrySnapshot>{}, false, [] { return TelemetrySnapshot::failed("Mac", "no reader"); },
            MonitorStore::Action{}, MonitorStore::Action{}, defaults, [this] { return uptime; }, storeEnvironment());
        registerStore(shared);
    }
    ~StoreWindowTest() override {
        // The router and the coordinator are the process's: leave them as a fresh process has them.
        OstrelWindowRouter& router = OstrelWindowRouter::shared();
        // Deleting null does nothing, so this also suits tests that never opened the monitor
        // window.
        delete router.window(OstrelWindowRouter::monitorIdentifier);
        ui::setScenePath(false);
        // A test's function captures its locals by reference, and they are gone by now. Left in
        // place, a later opening would call into them.
        router.sceneOpen = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
        // Pending events and queued work are run while the store still exists, as they may refer
        // to it.
        deliverEvents();
        drain();
        // The menu actions work on the store, so they are released before it.
        actions.reset();
        shared.reset();
    }

    std::shared_ptr<MonitorStore> shared;
    std::unique_ptr<LegacyMenuActions> actions;
};

// Closing hides the monitor window instead of destroying it, so the router can show the same
// object again with its size limits and view intact.
TEST_F(StoreWindowTest, TheLegacyRouterKeepsOneMonitorWindowAndBringsTheSameOneBack) {
    OstrelWindowRouter& router = OstrelWindowRouter::shared();
    router.configure(*shared);
    router.open("monitor");
    router.open("monitor");
    QMainWindow* window = router.window("monitor");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ostrel"));
    EXPECT_EQ(window->objectName(), QStringLiteral("Ostrel.LegacyMonitor"));
    EXPECT_TRUE(window->isVisible());
    // The offscreen screen is too small for the default size: the window fits it as far as its
    // minimum allows, with its title bar on the screen.
    const QRect available = window->screen()->availableGeometry();
    // A precondition of the checks below: on a screen of 980 or more in height, they would not
    // show that the window was fitted.
    ASSERT_LT(available.height(), 980);
    const QSize content = window->centralWidget()->size();
    EXPECT_LT(content.height(), 980);
    EXPECT_GE(content.height(), 620);
    EXPECT_LE(window->frameGeometry().height(), available.height());
    // The width follows the screen between two limits: a screen 800 wide gives 850, one 1000 wide
    // gives 1000 and one 1920 wide gives 1148.
    EXPECT_EQ(content.width(), std::clamp(available.width(), 850, 1148));
    EXPECT_TRUE(available.contains(window->frameGeometry().topLeft()));
    std::vector<MonitorView*> views;
    for (QWidget* child : window->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<MonitorView*>(child)) views.push_back(view);
    // Two openings must not put a second view into the window. The check also has to stop the test
    // here, since front() is used below.
    ASSERT_EQ(views.size(), 1u);
    // The content follows the window's size.
    window->resize(1000, window->height() + 40);
    deliverEvents();
    // What surrounds the content keeps its height, so 40 more for the window is 40 more for the
    // view.
    EXPECT_EQ(views.front()->size(), QSize(1000, content.height() + 40));

    // It cannot be made smaller than 850 × 620 of content.
    window->resize(300, 200);
    deliverEvents();
    EXPECT_EQ(window->centralWidget()->size(), QSize(850, 620));

    // The pointer is used again after this, which is valid only because closing does not delete
    // the window.
    window->close();
    EXPECT_FALSE(window->isVisible());
    shared->showMainWindow(); // the store's action goes through the router
    EXPECT_EQ(router.window("monitor"), window);
    EXPECT_TRUE(window->isVisible());

    router.open("settings"); // no other identifier opens anything
    EXPECT_EQ(router.window("settings"), nullptr);
}

TEST_F(StoreWindowTest, OnTheScenePathTwoQuickOpeningsMakeOneWindow) {
    // Made before the first opening, so that delays run by hand and the half second below takes no
    // real time.
    ManualMainQueue queue;
    OstrelWindowRouter& router = OstrelWindowRouter::shared();
    router.configure(*shared);
    ui::setScenePath(true);
    int opened = 0;
    router.sceneOpen = [&](const std::string& id) {
        EXPECT_EQ(id, "monitor");
        ++opened;
    };
    router.open("monitor");
    // Half a second is still within the time in which a repeated request for the same window is
    // swallowed, so `opened` stays at 1.
    queue.advance(0.5);
    router.open("monitor");
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(router.window("monitor"), nullptr) << "no window of the router's own";
    // Lets delayed work run out while the queue and the captured `opened` still exist.
    queue.advance(5);
}

TEST_F(StoreWindowTest, TheLegacyMenusAreOnEveryMainWindowAndTheirKeysWorkInEach) {
    actions = std::make_unique<LegacyMenuActions>(shared);
    // One window is there before installMenus() and one comes after it. Both must end up with the
    // menus, the later one without another call.
    QMainWindow early;
    early.show();
    actions->installMenus();
    QMainWindow later;
    later.show();
    deliverEvents();

    for (QMainWindow* window : {&early, &later}) {
        ASSERT_NE(window->menuBar(), nullptr);
        EXPECT_EQ(titles(*window->menuBar()), (std::vector<std::string>{"Ostrel", "Edit", "Monitoring", "Window"}));
    }
    const auto& menus = actions->menus();
    // Stops the test on a wrong count, because the menus are indexed from 0 to 3 below, in the
    // order of the bar's titles.
    ASSERT_EQ(menus.size(), 4u);
    EXPECT_EQ(items(*menus[0]),
              (std::vector<std::string>{"Show Main Window|", "Settings…|Ctrl+,", "-", "Quit Ostrel|Ctrl+Q"}));
    EXPECT_EQ(items(*menus[1]),
              (std::vector<std::string>{"Cut|Ctrl+X", "Copy|Ctrl+C", "Paste|Ctrl+V", "Select All|Ctrl+A"}));
    EXPECT_EQ(items(*menus[2]), (std::vector<std::string>{"Pause / Resume Readings|Ctrl+Shift+P", "Rescan Sensors|",
                                                          "Export Readings…|Ctrl+E"}));

    // "Window" lists the open windows after its own item.
    early.setWindowTitle(QStringLiteral("First"));
    later.setWindowTitle(QStringLiteral("Second"));
    // The menu is never opened here, so its signal is sent by hand. The list is built at that
    // moment, which is why titles set after the installation still appear.
    emit menus[3]->aboutToShow();
    const auto windowItems = items(*menus[3]);
    // At least four: the own item, the separator and these two windows. Other top-level windows of
    // the process may add more, so the names are searched for and not expected at fixed places.
    ASSERT_GE(windowItems.size(), 4u);
    EXPECT_EQ(windowItems[0], "Show Main Window|");
    EXPECT_EQ(windowItems[1], "-");
    EXPECT_NE(std::find(windowItems.begin(), windowItems.end(), "First|"), windowItems.end());
    EXPECT_NE(std::find(windowItems.begin(), windowItems.end(), "Second|"), windowItems.end());

    ASSERT_TRUE(shared->monitoring());
    for (QMainWindow* window : {&early, &later}) {
        // Read anew in each round, because both windows switch the same store: the first key press
        // turns monitoring off and the second turns it on again. A shortcut that fired twice would
        // leave the state unchanged and fail.
        const bool before = shared->monitoring();
        // Window shortcuts only answer in the active window, so activation has to be delivered
        // before the key is sent.
        window->activateWindow();
        deliverEvents();
        QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_NE(shared->monitoring(), before) << window->windowTitle().toStdString();
    }
}

TEST_F(StoreWindowTest, ASceneWindowCarriesTheSceneCommandsAndThePauseTitleFollowsMonitoring) {
    int opened = 0;
    SceneWindow window(*shared, [&](const std::string&) { ++opened; });
    window.show();
    deliverEvents();

    // Stops the test unless there are exactly two menus, as bar[0] and bar[1] are read without a
    // further check.
    ASSERT_EQ(titles(*window.menuBar()), (std::vector<std::string>{"Ostrel", "Monitoring"}));
    const QList<QAction*> bar = window.menuBar()->actions();
    EXPECT_EQ(items(*bar[0]->menu()), (std::vector<std::string>{"Settings…|Ctrl+,", "-", "Quit Ostrel|Ctrl+Q"}));
    EXPECT_EQ(items(*bar[1]->menu()),
              (std::vector<std::string>{"Pause Readings|Ctrl+Shift+P", "Rescan Sensors|", "Export Readings…|Ctrl+E"}));
    // No command opens another window.
    for (QAction* menu : bar)
        for (QAction* action : menu->menu()->actions()) EXPECT_NE(action->shortcut(), QKeySequence::New);

    EXPECT_LT(window.centralWidget()->height(), 980) << "fitted to the small offscreen screen";
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ostrel"));

    window.pauseAction()->trigger();
    // The state changes at once, before any drain(). The title is read only after the queue has
    // run, since it follows the store's change notice.
    EXPECT_FALSE(shared->monitoring());
    drain();
    EXPECT_EQ(window.pauseAction()->text(), QStringLiteral("Resume Readings"));
    window.pauseAction()->trigger();
    drain();
    EXPECT_TRUE(shared->monitoring());
    EXPECT_EQ(window.pauseAction()->text(), QStringLiteral("Pause Readings"));

    // Shown, the scene's bridge hands its open action to the router.
    OstrelWindowRouter::shared().sceneOpen("monitor");
    // Exactly one call, so neither showing the window nor the commands above asked for another
    // window.
    EXPECT_EQ(opened, 1);
}

TEST_F(StoreWindowTest, TheSettingsWindowIsMadeOnceFitsItsScreenAndGetsNewContentAfterAClose) {
    SettingsWindowCoordinator& settings = SettingsWindowCoordinator::shared();
    settings.show(*shared);
    drain();
    QMainWindow* window = settings.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Settings"));
    EXPECT_EQ(window->objectName(), QStringLiteral("com.morvatek.ostrel.Settings"));
    EXPECT_TRUE(window->isVisible());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The expected size comes from the coordinator's own function, given the screen and the height
    // of the title bar. This checks that the window applies that size, not the formula itself.
    const QSize expected =
        SettingsWindowCoordinator::contentSize(screen.size(), window->frameGeometry().height() - window->height());
    EXPECT_EQ(settings.layout().contentSize(), expected);
    EXPECT_EQ(window->centralWidget()->size(), expected);
    // Centres are whole pixels, so rounding may shift each axis by one; together that is the 2
    // allowed here.
    EXPECT_LE((window->frameGeometry().center() - screen.center()).manhattanLength(), 2);

    // A QPointer turns null when its widget is deleted, so it can tell a released view from one
    // merely detached from the window.
    QPointer<QWidget> first = window->centralWidget();
    window->close();
    drain();
    EXPECT_EQ(window->centralWidget(), nullptr) << "the views are released after a close";
    EXPECT_TRUE(first.isNull());
    settings.show(*shared);
    drain();
    // The window outlives the close and only its content is made again, so a kept pointer to the
    // window stays usable while one to the content does not.
    EXPECT_EQ(settings.window(), window);
    ASSERT_NE(dynamic_cast<SettingsView*>(window->centralWidget()), nullptr);
    window->close();
    drain();
}

TEST_F(StoreWindowTest, TheLaunchReportCollectsEveryCheckAndSurvivesAFailedWrite) {
    // Lies inside the fixture's own temporary folder, which the base destructor removes with
    // everything in it.
    const std::filesystem::path root = autostart / "report";
    OstrelAppDelegate delegate({"Kaltro"});
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Ostrel"));
    window.show();

    // Neither "a" nor "b" exists yet, so the first call has to create both. The second writes the
    // same file again, and it must then hold both checks, not just the newest.
    delegate.recordLaunch(root / "a" / "b");
    delegate.recordLaunch(root / "a" / "b");
    std::ifstream file(root / "a" / "b" / "runtime-launch.json");
    std::stringstream text;
    text << file.rdbuf();
    const json::Json report = json::parse(text.str());
    ASSERT_EQ(report["checks"].size(), 2u);
    EXPECT_EQ(report["checks"][1]["measurements_fresh"], false) << "no store";
    bool listed = false;
    // The process may have other windows open, so one matching entry anywhere in the list is
    // enough.
    for (const json::Json& entry : report["checks"][1]["windows"])
        listed = listed || (entry["title"] == "Ostrel" && entry["class"] == "QMainWindow" && entry["visible"] == true);
    EXPECT_TRUE(listed);

    // A folder that cannot be made records nothing.
    std::ofstream(root / "file") << "x";
    // "file" is a plain file, so no folder can be made inside it. The call must return without
    // throwing, and the count stays at 2 because a failed write adds no check.
    delegate.recordLaunch(root / "file" / "inside");
    EXPECT_EQ(delegate.runtimeChecks().size(), 2u);
}

} // namespace
} // namespace ostrel::testing
