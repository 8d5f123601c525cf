// The windows' widgets, offscreen: alerts, the monitor window's coordinator, the periodic view and
// hover.

#include "ManualMainQueue.hpp"
#include "OffscreenApplication.hpp"

#include "Kaltro/App/InterfacePaths.hpp"
#include "Kaltro/App/OstrelPanels.hpp"
#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Monitor/MonitorWindowCoordinator.hpp"
#include "Kaltro/Updates/TelemetryLogService.hpp"
#include "Platform/Defaults/Defaults.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEnterEvent>
#include <QFileDialog>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace ostrel::testing {
namespace {

// Shows a window and gives it the keyboard.
void makeKey(QWidget& window) {
    window.show();
    window.activateWindow();
    deliverEvents();
    // A failed ASSERT returns from this helper alone, so the calling test carries on with a window
    // that is not active.
    ASSERT_EQ(QApplication::activeWindow(), &window);
}

// Finds the button by its label and gives null when no button says OK, or when the one that does
// is not a QPushButton.
QPushButton* okButton(QMessageBox& box) {
    for (QAbstractButton* button : box.buttons())
        if (button->text() == QStringLiteral("OK")) return qobject_cast<QPushButton*>(button);
    return nullptr;
}

// A sheet here is a message box below the window in the object tree that is both visible and
// window-modal. Boxes that were closed but are still children are therefore not counted.
std::vector<QMessageBox*> sheetsOf(QWidget& window) {
    std::vector<QMessageBox*> sheets;
    for (QMessageBox* box : window.findChildren<QMessageBox*>())
        if (box->isVisible() && box->windowModality() == Qt::WindowModal) sheets.push_back(box);
    return sheets;
}

struct PanelTest : ::testing::Test {
    PanelTest() { offscreenApplication(); }
    ~PanelTest() override {
        // Panels left open by a test would stay active into the next one, and whether an alert
        // becomes a sheet depends on the active window. Hiding them all gives each test a start
        // with none.
        for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
        deliverEvents();
    }
};

TEST_F(PanelTest, AnAlertIsASheetOnAKeyWindowAndFreeStandingWhenThatWindowAlreadyHasOne) {
    QWidget window;
    window.resize(400, 300);
    makeKey(window);

    OstrelPanels::error("Could not save readings", "Choose a folder Ostrel can write to and try again.");
    deliverEvents();
    auto sheets = sheetsOf(window);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0]->text(), QStringLiteral("Could not save readings"));
    EXPECT_EQ(sheets[0]->informativeText(), QStringLiteral("Choose a folder Ostrel can write to and try again."));
    // The registry holds free-standing alerts; a sheet belongs to its window and does not appear
    // in it.
    EXPECT_TRUE(OstrelPanels::alerts().empty());

    // The window now shows a sheet, so the next alert stands on its own.
    window.activateWindow();
    // Makes the window active again after its sheet was shown, so the sheet already on it is the
    // one thing that differs from the first alert.
    deliverEvents();
    OstrelPanels::error("Second", "Message");
    deliverEvents();
    EXPECT_EQ(sheetsOf(window).size(), 1u);
    ASSERT_EQ(OstrelPanels::alerts().size(), 1u);
    QMessageBox& alert = OstrelPanels::alerts().begin()->second->alert();
    EXPECT_EQ(alert.parentWidget(), nullptr);
    EXPECT_EQ(alert.windowModality(), Qt::NonModal);
    EXPECT_TRUE(alert.isVisible());

    okButton(alert)->click();
    // Ends the sheet without a button. The registry check below then covers both boxes: one has
    // left it and the other was not in it.
    sheets[0]->done(0);
    deliverEvents();
    EXPECT_TRUE(OstrelPanels::alerts().empty());
}

TEST_F(PanelTest, TwoFreeStandingAlertsAreEachClosedByTheirOwnOK) {
    // Without an active window there is nothing to attach a sheet to, which is what makes both
    // alerts free-standing.
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    OstrelPanels::error("First", "One");
    OstrelPanels::error("Second", "Two");
    deliverEvents();
    ASSERT_EQ(OstrelPanels::alerts().size(), 2u);

    std::vector<QMessageBox*> boxes;
    for (const auto& [id, alert] : OstrelPanels::alerts()) {
        EXPECT_EQ(id.size(), 36u);
        boxes.push_back(&alert->alert());
        EXPECT_TRUE(alert->alert().isVisible());
        ASSERT_EQ(alert->alert().buttons().size(), 1);
        ASSERT_NE(okButton(alert->alert()), nullptr);
    }
    // The boxes are told apart by their text, as the order of the registry need not be the order
    // in which the alerts were raised.
    QMessageBox* second = boxes[0]->text() == QStringLiteral("Second") ? boxes[0] : boxes[1];
    QMessageBox* first = second == boxes[0] ? boxes[1] : boxes[0];
    // Centred on the screen.
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // Manhattan length adds the horizontal and vertical distance; two points leave room for
    // rounding when odd sizes are halved.
    EXPECT_LE((first->frameGeometry().center() - centre).manhattanLength(), 2);

    // The later alert is closed first, so an OK that simply removed the oldest entry would leave
    // the wrong one behind and fail below.
    okButton(*second)->click();
    deliverEvents();
    ASSERT_EQ(OstrelPanels::alerts().size(), 1u);
    EXPECT_EQ(OstrelPanels::alerts().begin()->second->alert().text(), QStringLiteral("First"));
    EXPECT_TRUE(first->isVisible());

    okButton(*first)->click();
    deliverEvents();
    EXPECT_TRUE(OstrelPanels::alerts().empty());
}

// Closed by the window manager (its close button, Alt+F4) or by Escape, an alert ends as "OK" ends it:
// the start-up's failure alert must let the process end.
TEST_F(PanelTest, AFreeStandingAlertClosedAnyOtherWayLeavesTheRegistry) {
    const std::vector<std::pair<const char*, std::function<void(QMessageBox&)>>> ways{
        {"close()", [](QMessageBox& box) { box.close(); }},
        {"close event",
         [](QMessageBox& box) {
             // Sent straight to the box, the event takes the path of a close asked for by the
             // window system and not that of a call to close().
             QCloseEvent event;
             QApplication::sendEvent(&box, &event);
         }},
        {"Escape",
         [](QMessageBox& box) {
             // QMessageBox treats its single button as the escape button, so the key ends the box
             // even though no button has that role explicitly.
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&box, &press);
         }},
    };
    for (const auto& [name, close] : ways) {
        OstrelPanels::error("Could not update Ostrel", "Try again.");
        deliverEvents();
        // Also shows that the previous round left nothing behind, so begin() below is the alert
        // raised in this round.
        ASSERT_EQ(OstrelPanels::alerts().size(), 1u) << name;
        QMessageBox& alert = OstrelPanels::alerts().begin()->second->alert();
        // The reference is not used after this call, because an alert that has left the registry
        // may no longer exist.
        close(alert);
        deliverEvents();
        EXPECT_TRUE(OstrelPanels::alerts().empty()) << name;
    }
}

TEST_F(PanelTest, AFilePanelIsASheetWhenItCanBeAndReportsConfirmationAsOne) {
    QWidget window;
    window.resize(400, 300);
    makeKey(window);
    std::vector<int> responses;

    // Declared after the window on purpose: present() makes the window its parent, and a parent
    // deletes its children. Being destroyed first, the dialog takes itself off that list before
    // the window goes.
    QFileDialog sheet;
    OstrelPanels::present(sheet, [&](int response) { responses.push_back(response); });
    deliverEvents();
    EXPECT_EQ(sheet.parentWidget(), &window);
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);

    // Requested while the window shows that sheet: its own window.
    QFileDialog own;
    window.activateWindow();
    deliverEvents();
    OstrelPanels::present(own, [&](int response) { responses.push_back(response); });
    deliverEvents();
    EXPECT_EQ(own.parentWidget(), nullptr);
    EXPECT_TRUE(own.isVisible());

    // QFileDialog makes done() protected while QDialog has it public, so the call goes through the
    // base class; it is virtual and still reaches the file dialog's own version.
    static_cast<QDialog&>(sheet).done(QDialog::Accepted);
    static_cast<QDialog&>(own).done(QDialog::Rejected);
    // Each dialog answers exactly once, in the order they were ended: Accepted arrives as
    // confirmed and Rejected as cancelled.
    EXPECT_EQ(responses, (std::vector<int>{OstrelPanels::confirmed, OstrelPanels::cancelled}));
}

// The running application hands the reading log a folder panel; what the user confirms there becomes
// the log folder of the settings.
TEST_F(PanelTest, TheReadingLogChoosesItsFolderInAFolderPanel) {
    // mkdtemp replaces the six X in place, so this must be a writable array; from then on it holds
    // the real path, which the last checks compare with.
    char pattern[] = "/tmp/ostrel-log-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const QString folder = QString::fromLatin1(pattern);
    platform::MemoryDefaults defaults;
    SettingsStore settings(defaults, false, false);
    TelemetryLogService log(Clock::system(), presentOpenPanel);

    log.chooseDirectory(settings);
    deliverEvents();
    QFileDialog* panel = nullptr;
    // The log gives no access to its panel, so the test looks for a visible file dialog among the
    // top-level widgets.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) panel = dialog;
    ASSERT_NE(panel, nullptr);
    // The log counts as choosing from the moment the panel is up until it is answered, which is
    // checked again after accept().
    EXPECT_TRUE(log.choosing());
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), QStringLiteral("Choose"));
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Choose a folder for Ostrel temperature and fan logs."));

    // Nothing is selected in the panel, so accepting it in directory mode yields the folder it is
    // showing.
    panel->setDirectory(folder);
    static_cast<QDialog*>(panel)->accept();
    deliverEvents();
    EXPECT_FALSE(log.choosing());
    EXPECT_EQ(settings.value().logDirectory, std::optional<std::string>(pattern));
    std::filesystem::remove_all(pattern);
}

// The coordinator outlives each test, so the fixture owns the windows and the hand-run clock and
// has to return the coordinator to its idle state at the end.
struct CoordinatorTest : ::testing::Test {
    CoordinatorTest() { offscreenApplication(); }
    ~CoordinatorTest() override {
        // The coordinator is the process's: leave it with no window and no opening.
        for (auto& window : windows) window->close();
        // Ten seconds is well past the two-second wait for a window, so an opening mark left by
        // the test runs out here and delayed work is done before the queue goes.
        queue.advance(10);
    }

    // A window hosting the anchor, as the window builders make them.
    QWidget& monitorWindow() {
        auto window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Ostrel"));
        // The window owns the anchor as its child. The tests do not hand windows to the
        // coordinator themselves: showing one that holds an anchor is enough for it to be
        // reported.
        new MonitorWindowAnchor(window.get());
        window->resize(300, 200);
        windows.push_back(std::move(window));
        // The vector holds pointers, so this reference stays valid when a later call adds another
        // window and the vector grows.
        return *windows.back();
    }

    MonitorWindowCoordinator& coordinator = MonitorWindowCoordinator::shared();
    ManualMainQueue queue;
    int opened = 0;
    // Opening is only counted and creates no window, which lets each test decide when a window
    // appears, or that none does.
    std::function<void()> open = [this] { ++opened; };
    std::vector<std::unique_ptr<QWidget>> windows;
};

TEST_F(CoordinatorTest, RequestsWhileAWindowIsComingAreDroppedForTwoSeconds) {
    coordinator.show(open);
    // Half a second is inside the two-second wait, so the second request is dropped and the count
    // stays at one.
    queue.advance(0.5);
    coordinator.show(open);
    EXPECT_EQ(opened, 1);
    queue.advance(1.6); // 2.1 s after the first request, still no window
    coordinator.show(open);
    EXPECT_EQ(opened, 2);
}

TEST_F(CoordinatorTest, AReportedWindowThatClosesIsForgotten) {
    coordinator.show(open);
    queue.advance(0.3);
    QWidget& window = monitorWindow();
    window.show();
    EXPECT_EQ(coordinator.window(), &window);
    // The report itself ends the opening, 0.3 s after the request, without waiting for the two
    // seconds to run out.
    EXPECT_FALSE(coordinator.isOpening());

    queue.advance(0.7);
    window.close();
    EXPECT_EQ(coordinator.window(), nullptr);
    // Now 1.2 s after the first request, still within two seconds. The second opening therefore
    // shows that the report cleared the mark, not that time did.
    queue.advance(0.2);
    coordinator.show(open);
    EXPECT_EQ(opened, 2);
}

TEST_F(CoordinatorTest, ATrackedWindowIsBroughtBackInsteadOfOpeningAnother) {
    QWidget& window = monitorWindow();
    window.show();
    // A minimized window is still the tracked one, so the request below must restore it and leave
    // the open callback alone.
    window.showMinimized();
    deliverEvents();
    ASSERT_TRUE(window.isMinimized());

    coordinator.show(open);
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());

    // Further reports of the same window only clear the opening mark.
    window.hide();
    window.show();
    EXPECT_EQ(coordinator.window(), &window);
    // A repeated report must leave no work queued; if it were taken for a second window, a close
    // would be waiting here.
    EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(CoordinatorTest, ASecondWindowIsClosedOnTheNextTurnAndTheFirstStays) {
    QWidget& first = monitorWindow();
    first.show();
    QWidget& second = monitorWindow();
    second.show();
    EXPECT_TRUE(second.isVisible()) << "closed only on the next turn";
    // Runs the close that was put off when the second window reported itself.
    queue.turn();
    EXPECT_FALSE(second.isVisible());
    EXPECT_TRUE(first.isVisible());
    EXPECT_EQ(coordinator.window(), &first);

    // Closing a window that is not the tracked one must not make the coordinator forget the first.
    second.close();
    EXPECT_EQ(coordinator.window(), &first);
}

// The policy belongs to the process and not to a window, so it has to reach windows already shown
// as well as those shown afterwards.
TEST(ActivationPolicy, AccessoryKeepsEveryWindowOutOfTheTaskbarIncludingLaterOnesAndRegularClearsIt) {
    offscreenApplication();
    QWidget before;
    before.show();
    ui::setActivationPolicy(ui::ActivationPolicy::accessory);
    QWidget after;
    after.show();
    EXPECT_TRUE(ui::skipsTaskbar(before));
    EXPECT_TRUE(ui::skipsTaskbar(after));

    // Besides being checked, this puts the process back to the regular policy for the tests that
    // follow.
    ui::setActivationPolicy(ui::ActivationPolicy::regular);
    QWidget regular;
    regular.show();
    EXPECT_FALSE(ui::skipsTaskbar(before));
    EXPECT_FALSE(ui::skipsTaskbar(after));
    EXPECT_FALSE(ui::skipsTaskbar(regular));
}

// The status strip takes no focus: bringing the application forward activates a window that does,
// and never asks Qt to activate the strip (which it only refuses with a warning).
TEST(ActivationPolicy, TheApplicationComesForwardThroughAWindowThatTakesTheFocus) {
    offscreenApplication();
    // Qt takes the message handler as a plain function pointer, so the lambda cannot capture
    // anything; a static list can be used without a capture. It is cleared because it survives a
    // repeated run of the test.
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { warnings.push_back(message.toStdString()); });
    QWidget strip(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    strip.show();
    // With the strip as the one window this test has shown, a careless choice of window would pick
    // it and bring on the warning. The second call has a window that does take the focus.
    ui::activateApplication();
    QWidget window;
    window.show();
    ui::activateApplication();
    // Put back before the checks, so that later messages go to the usual handler again.
    qInstallMessageHandler(previous);
    // Other Qt messages do not matter here; just those naming requestActivate would mean that the
    // strip was asked.
    for (const std::string& warning : warnings) EXPECT_EQ(warning.find("requestActivate"), std::string::npos) << warning;
    EXPECT_TRUE(window.isVisible());
}

TEST(PeriodicView, TicksOnlyWhileShownAndRebuildsFromTheTickTime) {
    offscreenApplication();
    std::vector<QDateTime> dates;
    OstrelPeriodicView view(1, [&](const QDateTime& date) {
        dates.push_back(date);
        return new QLabel(date.toString());
    });
    // Construction already builds the content once, before the view is shown or ticking.
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_EQ(dates.front(), view.date()) << "the creation time before the first tick";
    EXPECT_FALSE(view.ticking());

    view.show();
    EXPECT_TRUE(view.ticking());
    QWidget* before = view.content();
    // Ticks by hand, so the test does not have to wait out the one-second interval.
    view.tick();
    EXPECT_EQ(dates.size(), 2u);
    // Not strictly later: both times can fall within the same millisecond.
    EXPECT_GE(dates.back(), dates.front());
    // The old pointer is compared and not followed, as the rebuild may have deleted the old
    // content.
    EXPECT_NE(view.content(), before);

    view.hide();
    EXPECT_FALSE(view.ticking());
}

TEST(Hover, TheRuleFollowsTheVersionAndTheWholeLegacyArgument) {
    struct Case {
        bool at14;
        std::vector<std::string> arguments;
        bool continuous;
    };
    // The argument must match as a whole: the form with "=1" does not count and hover stays
    // continuous. Where at14 is false the arguments make no difference.
    const std::vector<Case> cases = {
        {true, {"Kaltro"}, true},
        {true, {"Kaltro", "--legacy-ui-preview"}, false},
        {true, {"Kaltro", "--legacy-ui-preview=1"}, true},
        {false, {"Kaltro"}, false},
        {false, {"Kaltro", "--legacy-ui-preview"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(usesContinuousHover(c.at14, c.arguments), c.continuous) << c.arguments.back();
}

TEST(Hover, PlainHoverReportsEntryAndExitContinuousReportsEveryMove) {
    offscreenApplication();
    QWidget plain;
    QWidget continuous;
    std::vector<bool> plainReports;
    std::vector<bool> continuousReports;
    ostrelHover(plain, false, [&](bool inside) { plainReports.push_back(inside); });
    ostrelHover(continuous, true, [&](bool inside) { continuousReports.push_back(inside); });

    // Both widgets get one enter, two moves (x = 2 and 3) and one leave. Plain hover reports true
    // and false; continuous hover reports true three times, for the enter and each move, and then
    // false.
    for (QWidget* widget : {&plain, &continuous}) {
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(widget, &enter);
        for (int x = 2; x < 4; ++x) {
            // QApplication delivers a move with no button held only to a widget with mouse
            // tracking, so the reports expected for these moves depend on tracking being on.
            QMouseEvent move(QEvent::MouseMove, QPointF(x, 1), QPointF(x, 1), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(widget, &move);
        }
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(widget, &leave);
    }
    EXPECT_EQ(plainReports, (std::vector<bool>{true, false}));
    EXPECT_EQ(continuousReports, (std::vector<bool>{true, true, true, false}));
}

} // namespace
} // namespace ostrel::testing
