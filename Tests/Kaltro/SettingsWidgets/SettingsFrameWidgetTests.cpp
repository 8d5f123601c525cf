// The settings window's frame, pop-up and six panels, offscreen, on a store whose settings are saved
// in a temporary defaults folder.

#include "Tests/Kaltro/App/ManualMainQueue.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Kaltro/SettingsWidgets/SettingsWidgetFixture.hpp"
#include "Tests/Support/Eventually.hpp"

#include "Bench/Kaltro/Mac14Sample.hpp"
#include "Kaltro/App/KaltroApplication.hpp"
#include "Kaltro/App/OstrelWindowRouter.hpp"
#include "Kaltro/Core/ShortcutRecorder.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrel::testing {
namespace {

// Moves to another tab while the first panel is scrolled to its end, so a scroll position carried
// over to the new panel would show as a value other than 0.
TEST_F(SettingsWidgetTest, SwitchingTabsShowsTheNewPanelFromItsTop) {
    SettingsView& view = open({900, 300});
    QScrollArea* first = view.contentArea();
    // A range is needed first: with nothing to scroll, the zero checks after the switch would hold
    // whatever the window did.
    ASSERT_GT(first->verticalScrollBar()->maximum(), 0) << "the Application panel is taller than 212 points";
    first->verticalScrollBar()->setValue(first->verticalScrollBar()->maximum());
    // The content area gets 212 of the window's 300 points, so 88 are left for what lies outside
    // it, the tab strip included.
    EXPECT_EQ(first->height(), 212);

    QTest::mouseClick(view.tabButton(SettingsTab::menuBar), Qt::LeftButton);
    drain();
    EXPECT_EQ(shared->settings().selectedTab(), SettingsTab::menuBar);
    // The area is asked for again after the switch, and the pointer taken before it is not used
    // any more.
    ASSERT_NE(view.contentArea(), nullptr);
    EXPECT_EQ(view.contentArea()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(view.contentArea()->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(view.panel()->objectName(), QStringLiteral("Menu BarPanel"));
    EXPECT_TRUE(view.tabButton(SettingsTab::menuBar)->isChecked());
    EXPECT_FALSE(view.tabButton(SettingsTab::application)->isChecked());
    // At a window width of 900 the panel leaves 56 points at its sides.
    EXPECT_EQ(view.panel()->width(), 844);
    // Clicking the selected tab keeps it selected.
    QTest::mouseClick(view.tabButton(SettingsTab::menuBar), Qt::LeftButton);
    drain();
    EXPECT_TRUE(view.tabButton(SettingsTab::menuBar)->isChecked());
}

// Uses two windows: one wide enough for the whole strip, where the bar has no range, and one of
// 500 points, where the strip must scroll to show the selected tab.
TEST_F(SettingsWidgetTest, ANarrowWindowScrollsTheStripToTheSelectedTabAndKeepsThePanel540Wide) {
    SettingsView& wide = open({900, 708});
    EXPECT_EQ(wide.tabStrip()->horizontalScrollBar()->maximum(), 0) << "all eight tabs fit";
    // This destroys the view, so the reference `wide` must not be used from here on.
    close();

    SettingsView& view = open({500, 400});
    QScrollBar* bar = view.tabStrip()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // The tab is set through the store, with no click, so the strip has to follow the stored
    // selection and not the mouse event.
    shared->settings().setSelectedTab(SettingsTab::notifications); // any writer, not only a click
    drain();
    QAbstractButton* middle = view.tabButton(SettingsTab::notifications);
    EXPECT_GT(bar->value(), 0);
    // The tab's centre less the scroll value is its place in the viewport, which must be the
    // viewport's middle within one pixel of rounding. With a centre at 400 and a viewport 500
    // wide, the bar has to stand between 149 and 151.
    EXPECT_NEAR(middle->geometry().center().x() - bar->value(), view.tabStrip()->viewport()->width() / 2, 1);
    // The last tab cannot come to the middle: the strip scrolls to its end.
    QTest::mouseClick(view.tabButton(SettingsTab::appearance), Qt::LeftButton);
    drain();
    EXPECT_EQ(bar->value(), bar->maximum());
    // The panel is wider than the 500 point window and does not shrink to fit, which is why the
    // content area must have a horizontal range as well.
    EXPECT_EQ(view.panel()->width(), 540);
    EXPECT_GT(view.contentArea()->horizontalScrollBar()->maximum(), 0);
}

TEST_F(SettingsWidgetTest, TheTabsReportTheSelectedStateToAccessibility) {
    SettingsView& view = open();
    // One selected and one unselected tab are read, so a state that is fixed at either value fails
    // for one of them.
    for (SettingsTab tab : {SettingsTab::application, SettingsTab::log}) {
        QAccessibleInterface* item = QAccessible::queryAccessibleInterface(view.tabButton(tab));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->state().selected, tab == SettingsTab::application);
        EXPECT_EQ(item->text(QAccessible::Name).toStdString(), std::string(rawValue(tab)));
    }
}

// Drives the pop-up alone, without a settings window. The two callbacks stand in for a setting:
// the first reads `selection`, the second stores the pick and logs it in `written`, so a write the
// user did not cause leaves a trace.
TEST_F(SettingsWidgetTest, ThePopupWritesOnlyTheUsersPickAndRebuildsOnlyForAChangedList) {
    // This id is missing from the first list on purpose, to make the pop-up add an item for it.
    std::string selection = "sensor:TB0T";
    std::vector<std::string> written;
    QWidget box;
    // The box owns the pop-up through the parent pointer. The captured strings are declared before
    // the box, so they are still alive when the box deletes the pop-up.
    auto* popup = new SettingsPopup("Temperature source",
                                    {[&] { return selection; },
                                     [&](const std::string& id) {
                                         written.push_back(id);
                                         selection = id;
                                     }},
                                    &box);
    popup->update({{"highestCPU", "Highest CPU"}, {"highestGPU", "Highest GPU"}});
    EXPECT_TRUE(written.empty()) << "filling the box writes nothing";
    // Two choices were given. The third item, at index 2, stands for the selection that is not
    // among them, and it keeps that selection's id as its data.
    ASSERT_EQ(popup->count(), 3);
    EXPECT_EQ(popup->currentIndex(), 2);
    EXPECT_EQ(popup->itemText(2), QStringLiteral("Unavailable source"));
    EXPECT_EQ(popup->itemData(2).toString(), QStringLiteral("sensor:TB0T"));
    popup->setCurrentIndex(0); // from code
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(popup->sizeHint(), QSize(120, 24));

    // QComboBox emits activated for a user's choice and not for setCurrentIndex, so the signal is
    // emitted by hand here. Index 1 is highestGPU, and the write callback makes it the new
    // selection.
    emit popup->activated(1); // the user's pick
    EXPECT_EQ(written, std::vector<std::string>{"highestGPU"});
    popup->update({{"highestCPU", "Highest CPU"}, {"highestGPU", "Highest GPU"}});
    EXPECT_EQ(popup->count(), 2) << "the kept item goes once another is chosen";
    // The list and the selection are now the same as at the last update, so the counter must stay
    // where it is.
    const int rebuilds = popup->rebuilds();
    popup->update({{"highestCPU", "Highest CPU"}, {"highestGPU", "Highest GPU"}});
    EXPECT_EQ(popup->rebuilds(), rebuilds);

    // Pairs, not joined texts: these two lists would read alike as "id:title".
    selection = "a";
    popup->update({{"a", "A"}, {"sensor:x", "y:Z"}});
    const int before = popup->rebuilds();
    // Joined with a colon, the second pair of either list gives "sensor:x:y:Z". Compared as joined
    // text, this update would be taken for no change and the old id would stay in the box.
    popup->update({{"a", "A"}, {"sensor:x:y", "Z"}});
    EXPECT_EQ(popup->rebuilds(), before + 1);
    EXPECT_EQ(popup->itemData(1).toString(), QStringLiteral("sensor:x:y"));

    // A redraw while the user has the list open leaves the list alone; the next one after it closes
    // takes the new choices.
    box.show();
    popup->showPopup();
    ASSERT_TRUE(popup->listOpen());
    popup->update({{"a", "A"}, {"b", "B"}});
    EXPECT_EQ(popup->itemData(1).toString(), QStringLiteral("sensor:x:y"));
    // Closing the list does not have to apply the choices that were held back. The update that
    // follows brings them.
    popup->hidePopup();
    popup->update({{"a", "A"}, {"b", "B"}});
    EXPECT_EQ(popup->itemData(1).toString(), QStringLiteral("b"));

    // Qt disables child widgets along with their parent, and the pop-up must not override that.
    box.setEnabled(false);
    EXPECT_FALSE(popup->isEnabled());
}

// Follows one shortcut from the key press through the recorder to the settings in memory, the
// saved document and the hot key registration.
TEST_F(SettingsWidgetTest, AShortcutIsRecordedIntoTheSettings) {
    SettingsView& view = open();
    QCheckBox* enable = find<QCheckBox>(view, "Show main window");
    // The checkbox comes first because its recorder stays disabled until it is ticked. Recorder 0
    // belongs to the main window and recorder 1 to the menu.
    RecordButton* recorder = recorders(view).at(0);
    EXPECT_FALSE(recorder->isEnabled());
    QTest::mouseClick(enable, Qt::LeftButton);
    drain();
    ASSERT_TRUE(recorder->isEnabled());
    QTest::mouseClick(recorder, Qt::LeftButton);
    QTest::keyClick(recorder, Qt::Key_K, Qt::AltModifier);
    // Registration is debounced, so draining alone is not enough. Without this wait the check of
    // the registered hot keys could run before the registration.
    settle();
    const OstrelSettings& value = shared->settings().value();
    ASSERT_TRUE(value.mainShortcut.has_value());
    EXPECT_EQ(value.mainShortcut->keyCode, 40u);
    EXPECT_EQ(recorder->text().toStdString(), "\xE2\x8C\xA5K");
    // The saved document is read back and compared with the value in memory, so a change that
    // reached only one of the two is caught.
    EXPECT_EQ(savedSettings().mainShortcut, value.mainShortcut);
    EXPECT_EQ(hotKeys.registered.size(), 1u);
}

// Takes the message label through two failures: the same shortcut given to both actions, then a
// combination the system reports as taken.
TEST_F(SettingsWidgetTest, ShortcutSentencesComeThroughTheKeyGrabs) {
    SettingsView& view = open();
    // Both recorders need their checkbox ticked before they accept a click.
    QTest::mouseClick(find<QCheckBox>(view, "Show main window"), Qt::LeftButton);
    QTest::mouseClick(find<QCheckBox>(view, "Show menu bar menu"), Qt::LeftButton);
    drain();
    auto* message = view.findChild<QLabel*>(QStringLiteral("ShortcutMessage"));
    ASSERT_NE(message, nullptr);
    // Records one combination with recorder `which` and waits for the registration. The recorders
    // are looked up again at each call.
    const auto record = [&](int which, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        RecordButton* recorder = recorders(view).at(which);
        QTest::mouseClick(recorder, Qt::LeftButton);
        QTest::keyClick(recorder, key, modifiers);
        // A refused key leaves the recorder recording. Escape ends that, so the next call's click
        // starts a new recording.
        if (recorder->recording()) QTest::keyClick(recorder, Qt::Key_Escape);
        settle();
    };

    // A key without a modifier is refused while recording: nothing is stored or registered.
    record(0, Qt::Key_K, Qt::NoModifier);
    EXPECT_FALSE(shared->settings().value().mainShortcut.has_value());

    record(0, Qt::Key_K, Qt::AltModifier);
    // The menu gets the combination the main window already has. The main window keeps its
    // registration, under id 1, and the menu's shortcut is stored but not registered.
    record(1, Qt::Key_K, Qt::AltModifier);
    EXPECT_TRUE(message->isVisibleTo(&view));
    EXPECT_EQ(message->text().toStdString(), "Choose different shortcuts for the main window and menu.");
    ASSERT_EQ(hotKeys.registered.size(), 1u) << "the main window's shortcut stays registered";
    EXPECT_EQ(hotKeys.registered.begin()->second.hotKey.id, 1u);
    EXPECT_TRUE(shared->settings().value().menuShortcut.has_value()) << "kept although it cannot be registered";

    // Marks the combination recorded on the next line as held elsewhere. It has to be there before
    // the recording, since the registration follows from it.
    hotKeys.taken.insert({40, 0x800 | 0x100});
    record(1, Qt::Key_K, Qt::AltModifier | Qt::MetaModifier);
    EXPECT_EQ(message->text().toStdString(),
              "\xE2\x8C\xA5\xE2\x8C\x98K is already in use or unavailable. Record another shortcut.");
}

// Runs the permission request twice on one store, first granted and then refused. The checkbox
// shows the wish at once and keeps it only if the answer allows it.
TEST_F(SettingsWidgetTest, NotificationsGoOnOnlyWhenTheSystemAllowsThem) {
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted);
        // The tab is chosen before the view is opened, so the controls looked up below are on the
        // panel being shown.
        shared->settings().setSelectedTab(SettingsTab::notifications);
        SettingsView& view = open();
        QCheckBox* center = find<QCheckBox>(view, "Notification Center");
        QPushButton* test = find<QPushButton>(view, "Send Test Notification");
        EXPECT_FALSE(test->isEnabled());
        QTest::mouseClick(center, Qt::LeftButton);
        drain();
        EXPECT_TRUE(center->isChecked()) << "shown on while the request is pending";
        // The fake service holds the request back, which gives the test a moment to look at the
        // pending state before it answers.
        ASSERT_EQ(services.notifications.authorizationRequests.size(), 1u);
        services.notifications.authorizationRequests.front()(granted, std::nullopt);
        // The answered request is removed so that the second pass again finds exactly one.
        services.notifications.authorizationRequests.clear();
        drain();
        auto* status = view.findChild<QLabel*>(QStringLiteral("NotificationStatus"));
        EXPECT_EQ(status->text().toStdString(), granted ? "Allowed in macOS" : "Notifications were not allowed in macOS");
        EXPECT_EQ(center->isChecked(), granted);
        EXPECT_EQ(test->isEnabled(), granted);
        EXPECT_EQ(savedSettings().notificationsEnabled, granted);
        if (granted) {
            // Turns notifications off again after the granted pass. Otherwise the second pass
            // would start with the box ticked, and its click would turn it off in place of asking.
            QTest::mouseClick(center, Qt::LeftButton);
            drain();
        }
        close();
    }
}

TEST_F(SettingsWidgetTest, ShowLogFileRevealsTheFileTheServiceWrote) {
    // Outside text: a folder name that looks like markup is shown as it is.
    const std::filesystem::path logs = folder / "<b>Logs &amp; more";
    std::filesystem::create_directories(logs);
    // The folder and the switch are set before the window opens, so the first drawing of the panel
    // already shows them.
    edit([&](OstrelSettings& s) {
        s.logDirectory = logs.string();
        s.logEnabled = true;
    });
    shared->settings().setSelectedTab(SettingsTab::log);
    SettingsView& view = open();
    QPushButton* show = find<QPushButton>(view, "Show Log File");
    // No log has been written yet, so there is no file to reveal.
    EXPECT_FALSE(show->isEnabled());
    QLabel* name = view.findChild<QLabel*>(QStringLiteral("LogFolderName"));
    EXPECT_EQ(name->text(), QStringLiteral("<b>Logs &amp; more"));
    // With plain text QLabel does not look for markup, so the tags and the entity in the folder
    // name stay visible as typed.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("LogFolderPath"))->text().toStdString(), logs.string());

    TelemetryLogService& log = shared->services().log();
    // A snapshot is handed straight to the log service, which has a file to report once it has
    // taken it.
    log.accept(snapshotAt(clock.wall(), {reading("TC0P", SensorGroup::cpu, 50)}), shared->settings().value(), true);
    // The file address may come later than the call, so it is polled, with a drain each time to
    // run queued work. The limit is scaled, and a log that never appears fails the test in place
    // of hanging it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            drain();
            return log.fileURL().has_value();
        },
        static_cast<int>(ostrel::testing::scaled(ostrel::testing::settleLimit).count())));
    drain();
    ASSERT_TRUE(show->isEnabled());
    QTest::mouseClick(show, Qt::LeftButton);
    // The fixture's revealer only notes the path, so no file manager is opened.
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], std::filesystem::path(*log.fileURL()));
    EXPECT_EQ(revealed[0].parent_path(), logs);
}

TEST_F(SettingsWidgetTest, ShowMenuUsesTheWindowsActionWhenThereIsOne) {
    shared->settings().setSelectedTab(SettingsTab::appearance);
    SettingsView& view = open();
    QPushButton* showMenu = find<QPushButton>(view, "Show Menu");
    // The callback is empty at this point, so the click has to check it before calling.
    QTest::mouseClick(showMenu, Qt::LeftButton); // no action: nothing
    int previews = 0;
    layout.showMenuPreview = [&] { ++previews; };
    QTest::mouseClick(showMenu, Qt::LeftButton);
    EXPECT_EQ(previews, 1);
    // The callback refers to the local counter, while the layout is a fixture member that outlives
    // this function. It is cleared before the counter goes away.
    layout.showMenuPreview = nullptr;
}

// The tab is kept in the store's settings and the rule list choice in the coordinator's own
// layout, which is not the fixture's `layout`. Both must survive a close.
TEST_F(SettingsWidgetTest, ClosingAndReopeningKeepsTheTabAndTheRuleListChoice) {
    SettingsWindowCoordinator& coordinator = SettingsWindowCoordinator::shared();
    coordinator.show(*shared);
    drain();
    auto* view = dynamic_cast<SettingsView*>(coordinator.window()->centralWidget());
    ASSERT_NE(view, nullptr);
    QTest::mouseClick(view->tabButton(SettingsTab::log), Qt::LeftButton);
    coordinator.layout().setBatteryRules(true);
    drain();
    coordinator.window()->close();
    drain();
    coordinator.show(*shared);
    drain();
    // The central widget is fetched anew after reopening, as the pointer from before the close may
    // no longer be valid.
    view = dynamic_cast<SettingsView*>(coordinator.window()->centralWidget());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->panel()->objectName(), QStringLiteral("LogPanel"));
    EXPECT_TRUE(view->tabButton(SettingsTab::log)->isChecked());
    EXPECT_TRUE(coordinator.layout().batteryRules());
    // The coordinator is shared by the whole process, so the choice is put back for the tests that
    // run after this one.
    coordinator.layout().setBatteryRules(false);
    coordinator.window()->close();
    drain();
}

TEST_F(SettingsWidgetTest, CtrlCommaOpensTheSameSettingsWindowOnBothPaths) {
    SettingsWindowCoordinator& coordinator = SettingsWindowCoordinator::shared();
    {
        SceneWindow scene(*shared, [](const std::string&) {});
        scene.show();
        deliverEvents();
        // Qt gives a window's shortcut to the active window, so the window is activated before the
        // key is sent.
        scene.activateWindow();
        QTest::keyClick(&scene, Qt::Key_Comma, Qt::ControlModifier);
        drain();
        ASSERT_NE(coordinator.window(), nullptr);
        EXPECT_TRUE(coordinator.window()->isVisible());
        EXPECT_NE(dynamic_cast<SettingsView*>(coordinator.window()->centralWidget()), nullptr);
        coordinator.window()->close();
        drain();
    }
    // Remembered after the first path, so the second can be shown to reuse this very window and
    // not to make its own.
    QMainWindow* made = coordinator.window();
    LegacyMenuActions menus(shared);
    QMainWindow oldWindow;
    oldWindow.show();
    // The second path gets its key from the installed menus. The scene window is gone by now,
    // since its block has ended, and cannot answer in their place.
    menus.installMenus();
    deliverEvents();
    oldWindow.activateWindow();
    QTest::keyClick(&oldWindow, Qt::Key_Comma, Qt::ControlModifier);
    drain();
    EXPECT_EQ(coordinator.window(), made);
    EXPECT_TRUE(made->isVisible());
    EXPECT_NE(dynamic_cast<SettingsView*>(made->centralWidget()), nullptr);
    made->close();
    drain();
}

TEST_F(SettingsWidgetTest, ConfirmationsAreWindowModalAndCancelChangesNothing) {
    QMainWindow window;
    // The view is built by hand and not with open(), because the last part has to take it out of a
    // main window while a question is open.
    layout.setContentSize({900, 708});
    auto* view = new SettingsView(*shared, layout);
    window.setCentralWidget(view);
    window.show();
    // Fahrenheit differs from the default, so a reset shows as a return to Celsius.
    edit([](OstrelSettings& s) { s.temperatureUnit = TemperatureUnit::fahrenheit; });
    deliverEvents();

    const auto ask = [&] {
        QTest::mouseClick(find<QPushButton>(*view, "Reset app to defaults\xE2\x80\xA6"), Qt::LeftButton);
        QMessageBox* box = view->confirmation();
        // ASSERT macros return without a value and cannot be used in a lambda that returns one.
        // The callers therefore repeat the null check as an ASSERT before they use the box.
        EXPECT_NE(box, nullptr);
        if (box) {
            EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        }
        return box;
    };
    QMessageBox* box = ask();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Reset Ostrel settings?"));
    box->button(QMessageBox::Cancel)->click();
    drain();
    EXPECT_EQ(shared->settings().value().temperatureUnit, TemperatureUnit::fahrenheit);

    box = ask();
    ASSERT_NE(box, nullptr);
    QPointer<QMessageBox> guard = box;
    // The button is found by its text, as it is not reached through a standard button code like
    // Cancel.
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("Reset")) button->click();
    drain();
    EXPECT_EQ(shared->settings().value().temperatureUnit, TemperatureUnit::celsius);
    EXPECT_EQ(savedSettings().temperatureUnit, TemperatureUnit::celsius);

    // The content released while a confirmation is open: its answer does nothing.
    edit([](OstrelSettings& s) { s.temperatureUnit = TemperatureUnit::fahrenheit; });
    box = ask();
    ASSERT_NE(box, nullptr);
    box->setParent(nullptr); // outlives the content, as a sheet of the kept window would
    guard = box;
    // takeCentralWidget hands ownership to the caller, so this destroys the view. The box has no
    // parent by now and stays alive with its buttons.
    delete window.takeCentralWidget();
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("Reset")) button->click();
    drain();
    EXPECT_EQ(shared->settings().value().temperatureUnit, TemperatureUnit::fahrenheit);
    // The guard turns null if the box has already been deleted, and deleting null does nothing, so
    // the box is freed once in either case.
    delete guard.data();
}

// The slider shows 45 while another writer stores 10. It must stay at 45 while held and take the
// 10 with the first change sent after the release.
TEST_F(SettingsWidgetTest, ASampleLeavesAHeldSliderAlone) {
    shared->settings().setSelectedTab(SettingsTab::log);
    SettingsView& view = open();
    auto* slider = view.findChild<QSlider*>();
    ASSERT_NE(slider, nullptr);
    // Puts the slider in its held state without any mouse events.
    slider->setSliderDown(true);
    slider->setValue(45); // the user's drag stores each step
    drain();
    EXPECT_EQ(shared->settings().value().logInterval, 45);
    edit([](OstrelSettings& s) { s.logInterval = 10; }); // another writer meanwhile
    shared->sendChange();
    drain();
    EXPECT_EQ(slider->value(), 45) << "the held slider is not moved";
    slider->setSliderDown(false);
    shared->sendChange();
    drain();
    EXPECT_EQ(slider->value(), 10);
}

TEST_F(SettingsWidgetTest, TheStripAndAPanelFollowTheDarkAndLightAppearance) {
    SettingsView& view = open();
    // Returns the colours of two fixed pixels of a fresh picture of the view. They serve both
    // appearances, so the places must stay free of text and controls.
    const auto sample = [&] {
        const QImage image = view.grab().toImage();
        // Just inside the strip, and left of the rows in the content area.
        return std::pair{image.pixelColor(4, 4), image.pixelColor(10, 300)};
    };
    const auto light = sample();
    appearance.set({.darkAppearance = true});
    deliverEvents();
    ASSERT_TRUE(view.dark());
    const auto dark = sample();
    EXPECT_EQ(dark.first, QColor(32, 38, 43));
    EXPECT_EQ(dark.second, QColor(32, 38, 43));
    // Lightness runs from 0 to 255. The light colours are only required to be bright, while the
    // dark ones are compared exactly.
    EXPECT_GT(light.first.lightness(), 180);
    EXPECT_GT(light.second.lightness(), 180);

    // The selected tab is blue in both; the others are grey.
    const auto blueInk = [&](SettingsTab tab) {
        const QImage image = view.tabButton(tab)->grab().toImage();
        int blue = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The condition adds 1 for a matching pixel and 0 otherwise. A pixel of (10, 132,
                // 255) counts, while a grey of (150, 150, 150) fails on both blue and red.
                blue += c.blue() > 200 && c.red() < 80 && c.green() > 90 && c.green() < 160;
            }
        return blue;
    };
    EXPECT_GT(blueInk(SettingsTab::application), 20);
    EXPECT_EQ(blueInk(SettingsTab::log), 0);
    appearance.set({.darkAppearance = false});
    deliverEvents();
    EXPECT_GT(blueInk(SettingsTab::application), 20);
    // Going back to light must give the very colour seen at the start, so nothing of the dark
    // appearance remains.
    EXPECT_EQ(view.grab().toImage().pixelColor(4, 4), light.first);
}

// Pictures for review, not a check: every tab of this window at the full content size and at that of
// a 1024 × 640 screen, light and dark, into the folder OSTREL_SETTINGS_SHOTS names.
TEST_F(SettingsWidgetTest, PicturesForReview) {
    const char* out = std::getenv("OSTREL_SETTINGS_SHOTS");
    if (!out) GTEST_SKIP() << "OSTREL_SETTINGS_SHOTS names no folder";
    // The store is made anew with a sample, so the panels have readings to draw.
    remake({bench::sample(clock.wall(), 0)});
    edit([](OstrelSettings& s) {
        s.logDirectory = "/home/user/Ostrel Logs";
        s.notificationsEnabled = true;
    });
    for (const bool dark : {false, true}) {
        appearance.set({.darkAppearance = dark});
        // Two sizes in two appearances give four pictures for each tab.
        for (const QSize size : {QSize(900, 708), QSize(900, 580)}) {
            for (SettingsTab tab : allCases<SettingsTab>()) {
                shared->settings().setSelectedTab(tab);
                SettingsView& view = open(size);
                // The height and the appearance are part of the name, so the pictures of one tab
                // do not overwrite each other. One ends in "-708-light.png", another in
                // "-580-dark.png".
                const std::string name = std::string(rawValue(tab)) + "-" + std::to_string(size.height()) +
                                         (dark ? "-dark" : "-light") + ".png";
                view.grab().save(QString::fromStdString((std::filesystem::path(out) / name).string()));
            }
        }
    }
}

} // namespace
} // namespace ostrel::testing
