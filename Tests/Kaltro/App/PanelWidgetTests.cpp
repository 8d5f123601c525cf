// The menu panel's widgets offscreen: the rendered panel (highlight, greys, tint, width), hover by
// pointer, the keyboard and assistive tools, the actions and their dismissal, the theme preview card
// and the About dialog.
#include "FanCore/SensorCatalog.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"
#include "Kaltro/MenuBar/MenuAppearancePreview.hpp"
#include "Kaltro/MenuBar/MenuEffectView.hpp"
#include "Kaltro/MenuBar/MenuPalette.hpp"
#include "Kaltro/MenuBar/MenuPanel.hpp"
#include "Kaltro/MenuBar/MenuWindowPresentation.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "OffscreenApplication.hpp"
#include "StoreFixture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <map>

namespace ostrel::testing {
namespace {

// A window that notes when it is closed.
class RecordingWindow final : public QWidget {
public:
    // The log is held by reference, so the vector has to outlive the window. The window shows
    // itself at once, which lets a test use isVisible() to tell whether it was closed.
    explicit RecordingWindow(std::vector<std::string>& log) : log_(log) {
        resize(100, 100);
        show();
    }

protected:
    // Only a close request is logged; hide() sends no close event and leaves the log alone. The
    // base handler accepts the event, so the window really does disappear.
    void closeEvent(QCloseEvent* event) override {
        log_.push_back("dismiss");
        QWidget::closeEvent(event);
    }

private:
    std::vector<std::string>& log_;
};

// Gives each test a store with one sample: a valid 55-degree reading for each performance key of
// the model, and one fan. The panel's actions write to `log` instead of reaching the system, so a
// test can compare both what ran and in which order.
struct PanelFixture : StoreFixture {
    PanelFixture() {
        // Qt needs its application object before the first QWidget is made, so this comes ahead of
        // everything that builds one.
        offscreenApplication();
        std::vector<SensorReading> sensors;
        for (const std::string& key : SensorCatalog::cpuKeys("Mac14,5").performance) {
            SensorReading r;
            r.key = key;
            r.name = key;
            r.celsius = 55;
            r.quality = ReadingQuality::valid;
            r.group = SensorGroup::cpu;
            sensors.push_back(r);
        }
        FanReading left = fan(0, 1850);
        // With 1850 RPM measured, a maximum of 5000 gives 1850 / 5000 = 37%, the figure the
        // accessibility test looks for.
        left.maximumRPM = 5000;
        make({snapshotAt(clock.wall(), sensors, {left})});
    }
    // The panel uses the store, the clock and this fixture's fields, so it goes first, while they
    // still exist. Flushing the deferred deletes here also removes widgets queued with
    // deleteLater() before the base class tears down the store.
    ~PanelFixture() override {
        panel.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The callbacks capture `this`, so a panel built from this environment must not outlive the
    // fixture.
    MenuPanel::Environment environment() {
        MenuPanel::Environment env;
        env.clock = &clock;
        // `dark` is read at each call, not when the environment is built, so a test picks the
        // scheme by setting the field before it opens a panel.
        env.appearance = [this] {
            platform::AppearanceSettings settings;
            settings.darkAppearance = dark;
            return settings;
        };
        // A fixed height keeps the layout independent of the screen the tests run on.
        env.visibleHeight = [] { return std::optional<double>(875); };
        env.actions.openWindow = [this](const std::string& id) { log.push_back("open " + id); };
        env.actions.showSettings = [this](MonitorStore&) { log.push_back("settings"); };
        env.actions.showAbout = [this](const AboutInfo& about) { log.push_back("about " + about.name); };
        env.actions.openURL = [this](const std::string& url) { log.push_back("url " + url); };
        env.actions.terminate = [this] { log.push_back("terminate"); };
        env.actions.activate = [this] { log.push_back("activate"); };
        return env;
    }

    // Replaces the panel of an earlier call, so references returned before are dead afterwards.
    // The new panel is built before the old one is destroyed. Each panel gets its own presentation
    // handle, so a window assigned to the previous handle doesn't carry over.
    MenuPanel& open(double height = 640) {
        panel = std::make_unique<MenuPanel>(*store, std::make_shared<MenuWindowPresentation>(), height, environment());
        panel->resize(320, static_cast<int>(height));
        panel->show();
        return *panel;
    }

    std::size_t indexOf(const std::string& id) const {
        const auto& elements = panel->menuLayout().elements;
        for (std::size_t i = 0; i < elements.size(); ++i)
            if (elements[i].id == id) return i;
        // The failure is recorded without leaving the test, and the first index is returned merely
        // to give the caller something to go on with.
        ADD_FAILURE() << "no row " << id;
        return 0;
    }
    // Frames and layout elements run in parallel, so an element's index also finds its frame. The
    // rectangle is in the content view's coordinates, not the panel's; the two agree only while
    // the content isn't scrolled or shifted.
    QRectF frameOf(const std::string& id) const { return panel->contentView()->frames().at(indexOf(id)); }

    bool dark = true;
    std::vector<std::string> log;
    std::unique_ptr<MenuPanel> panel;
};

// The menu content hosted in `window` (the widget classes carry no meta-object of their own).
MenuPanel* hostedPanel(QWidget* window) {
    // findChildren searches the whole tree below the window, and the first match wins. The window
    // itself must not be null; the result is null when it hosts no menu panel.
    for (QWidget* child : window->findChildren<QWidget*>())
        if (auto* panel = dynamic_cast<MenuPanel*>(child)) return panel;
    return nullptr;
}

// Looks for one exact match, ignoring alpha. Antialiased glyph edges blend with the background, so
// the text needs at least one fully covered pixel to be found. The right and bottom edges are
// excluded, and the area must lie inside the image.
bool contains(const QImage& image, const QRectF& area, QColor color) {
    for (int y = static_cast<int>(area.top()); y < static_cast<int>(area.bottom()); ++y)
        for (int x = static_cast<int>(area.left()); x < static_cast<int>(area.right()); ++x)
            if (image.pixelColor(x, y).rgb() == color.rgb()) return true;
    return false;
}

TEST_F(PanelFixture, RenderedPanelShowsHighlightGreysAndWidth) {
    for (bool darkSystem : {true, false}) {
        dark = darkSystem;
        // Tall enough that nothing scrolls, so the frames of the content view can be used directly
        // as pixel positions in the grabbed panel.
        MenuPanel& p = open(1600);
        ASSERT_LE(p.contentView()->height(), 1600) << "the whole content in view";
        p.content().hoverRow("Quit", true);
        p.redraw();
        QImage image = p.grab().toImage();
        QRectF quit = frameOf("Quit");
        // The highlight reaches 8 px into the 12-px margin, left of the text.
        EXPECT_EQ(image.pixelColor(6, static_cast<int>(quit.center().y())).rgb(), QColor(21, 84, 182).rgb());
        // The highlight starts at 12 - 8 = 4, so x = 6 is inside it and x = 2 is still bare
        // margin. Together the two pixels pin down the left edge.
        EXPECT_EQ(image.pixelColor(2, static_cast<int>(quit.center().y())).rgb() == QColor(21, 84, 182).rgb(), false);
        EXPECT_TRUE(contains(image, quit, Qt::white)) << "white text on the highlight";
        // "About" isn't hovered, so its text keeps the scheme's grey: light on a dark system, dark
        // on a light one. Looking for the other scheme's grey as well catches a panel that kept
        // the wrong colours.
        QColor grey = darkSystem ? QColor(227, 227, 227) : QColor(25, 28, 33);
        EXPECT_TRUE(contains(image, frameOf("About"), grey)) << "dark " << darkSystem;
        EXPECT_FALSE(contains(image, frameOf("About"), darkSystem ? QColor(25, 28, 33) : QColor(227, 227, 227)));
        EXPECT_EQ(p.contentView()->width(), 320);
    }
    // In a wider host the frame stays 320 px, centred.
    panel->resize(400, 1600);
    // The spare 400 - 320 = 80 px is split evenly, which puts the left edge at 40.
    EXPECT_EQ(panel->backdrop()->geometry(), QRect(40, 0, 320, 1600));
}

TEST_F(PanelFixture, BackdropPaintsTheTintAtTheThemeOpacity) {
    MenuEffectView view;
    view.resize(40, 40);
    // Paints the same theme with and without reduced transparency and reads the middle pixel, well
    // away from the edges.
    const auto painted = [&](bool reduceTransparency) {
        view.update(NativeMenuBackdrop::make(MenuAppearance::milkGlass, std::nullopt, false, reduceTransparency, false),
                    ColorScheme::dark, false, nullptr);
        return view.grab().toImage().pixelColor(20, 20);
    };
    // The expected base is the light one although the view is updated with the dark scheme: this
    // theme's look must not change with the system's.
    Rgba base = NativeMenuBackdrop::base(MenuMaterial::popover, ColorScheme::light, false);
    const double alpha = 0.68;
    QColor blended = painted(false);
    // Ordinary source-over blending: 32% of the base plus 68% of the tint. For red the tint adds
    // 246 / 255 * 0.68, about 0.656. The tolerance of one and a half 8-bit steps absorbs rounding
    // in the painting.
    EXPECT_NEAR(blended.redF(), base.red * (1 - alpha) + 246 / 255.0 * alpha, 1.5 / 255);
    EXPECT_NEAR(blended.greenF(), base.green * (1 - alpha) + 248 / 255.0 * alpha, 1.5 / 255);
    EXPECT_NEAR(blended.blueF(), base.blue * (1 - alpha) + 250 / 255.0 * alpha, 1.5 / 255);
    // With reduced transparency the tint is opaque, so the base drops out and the match can be
    // exact.
    EXPECT_EQ(painted(true).rgb(), QColor(246, 248, 250).rgb());
    EXPECT_TRUE(view.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(PanelFixture, PointerHighlightsTheRowItMovedTo) {
    MenuPanel& p = open();
    // The ids are copied because hovering redraws the panel and replaces the layout they come
    // from.
    std::vector<std::string> ids;
    for (const MenuElement& e : p.menuLayout().elements)
        if (e.kind == MenuElementKind::temperatureRow) ids.push_back(e.id);
    ASSERT_GE(ids.size(), 2u);
    // Sends the event straight to the content view, so the result is there on return and the real
    // cursor plays no part.
    const auto move = [&](QPointF at) {
        QMouseEvent event(QEvent::MouseMove, at, p.contentView()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(p.contentView(), &event);
    };
    move(frameOf(ids[0]).center());
    EXPECT_EQ(p.content().hoveredRow(), ids[0]);
    move(frameOf(ids[1]).center());
    EXPECT_EQ(p.content().hoveredRow(), ids[1]);
    EXPECT_TRUE(p.menuLayout().elements[indexOf(ids[1])].highlighted);
    EXPECT_FALSE(p.menuLayout().elements[indexOf(ids[0])].highlighted);
    // Fan rows take no highlight.
    for (std::size_t i = 0; i < p.menuLayout().elements.size(); ++i) {
        if (p.menuLayout().elements[i].kind != MenuElementKind::fanRow) continue;
        move(p.contentView()->frames()[i].center());
        // The pointer arrives from a highlighted temperature row, so the fan row has to clear the
        // old hover, not just decline a new one.
        EXPECT_FALSE(p.content().hoveredRow());
    }
}

TEST_F(PanelFixture, ActionsCloseThePanelFirst) {
    struct Case {
        std::string title;
        std::vector<std::string> expected;
    };
    // The order within each list matters: the panel is dismissed before the action runs, and
    // activation comes last. The help link opens without activating the application, and "Quit"
    // terminates without dismissing anything.
    const std::vector<Case> cases{
        {"Show Main Window", {"dismiss", "open monitor", "activate"}},
        {"Settings…", {"dismiss", "settings", "activate"}},
        {"About", {"dismiss", "about Ostrel", "activate"}},
        {"Help & Support", {"dismiss", "url https://www.example.com/faq/"}},
        {"Quit", {"terminate"}},
    };
    for (const Case& c : cases) {
        log.clear();
        MenuPanel& p = open();
        RecordingWindow window(log);
        // Points the dismissal at the test's window, so its close event lands in the same log as
        // the actions and their order can be compared.
        p.presentation()->window = &window;
        // Taken before the click, as handling the press may redraw the panel.
        QPointF at = frameOf(c.title).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, p.contentView()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // The button that changed is the left one, but no button is held any more, hence the
        // differing button arguments.
        QMouseEvent release(QEvent::MouseButtonRelease, at, p.contentView()->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(p.contentView(), &press);
        QApplication::sendEvent(p.contentView(), &release);
        EXPECT_EQ(log, c.expected) << c.title;
        EXPECT_EQ(window.isVisible(), c.title == "Quit") << c.title;
        // "Quit" leaves the window open, so it is hidden here before the next case.
        window.hide();
        log.clear();
    }
}

TEST_F(PanelFixture, DismissClosesThePanelThroughTheItemOtherWindowsDirectly) {
    std::vector<platform::FakeStatusItem*> made;
    // A fake item and a single fixed screen, 1440 by 900 with 875 usable, let the status item
    // place its panel without a real menu bar.
    platform::StatusBar bar(platform::FakeStatusItem::factory(&made), std::make_unique<platform::EventMonitors>(), [] {
        return std::vector<platform::ScreenFrames>{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
    });
    // The factory is set on the class and before show(), so the item is filled with the real menu
    // panel, which hostedPanel can then find.
    LegacyStatusItem::setContentFactory(makeMenuPanel); // the application's factory
    LegacyStatusItem item(*store, bar);
    item.show();
    MenuPanel* hosted = hostedPanel(item.panel());
    ASSERT_NE(hosted, nullptr);
    // Once hosted, the handle knows the panel.
    std::shared_ptr<MenuWindowPresentation> presentation = hosted->presentation();
    EXPECT_EQ(presentation->window, item.panel());
    presentation->dismiss();
    EXPECT_FALSE(item.panel()->isVisible());
    // The content is removed by a deferred delete, which waits for the event loop; sending it by
    // hand makes the result visible at once.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(hostedPanel(item.panel()), nullptr) << "closing drops the content";

    // Another window is closed; a window that is gone closes nothing.
    MenuWindowPresentation other;
    RecordingWindow window(log);
    other.window = &window;
    other.dismiss();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(log, std::vector<std::string>{"dismiss"});
    // The handle must notice that its window was deleted; a plain pointer would be left dangling
    // and dismiss() would use it.
    auto* gone = new QWidget;
    other.window = gone;
    delete gone;
    other.dismiss();
    // Still the single entry from the first window, so the second dismissal closed nothing.
    EXPECT_EQ(log.size(), 1u);
    item.stop();
}

TEST_F(PanelFixture, PreviewCardIsClippedAndHighlightsItsFirstRow) {
    for (MenuAppearance theme : {MenuAppearance::milkGlass, MenuAppearance::graphite}) {
        MenuAppearancePreview preview(theme);
        preview.resize(preview.sizeHint());
        EXPECT_EQ(preview.sizeHint().width(), 320);
        QImage image = preview.grab().toImage();
        // Clipped to rounded corners: the surroundings show there.
        EXPECT_EQ(image.pixelColor(0, 0).rgb(), preview.palette().color(QPalette::Window).rgb());
        EXPECT_NE(image.pixelColor(10, 10).rgb(), preview.palette().color(QPalette::Window).rgb());
        // The highlighted row lies below the heading, the fan bar, the divider and the second heading.
        bool highlight = false;
        // Walks down one column until it meets the highlight colour, so the check doesn't depend
        // on the heights of the headings and the fan bar above the row.
        for (int y = 0; y < image.height() && !highlight; ++y)
            highlight = image.pixelColor(16, y).rgb() == QColor(21, 84, 182).rgb();
        EXPECT_TRUE(highlight) << rawValue(theme);
        EXPECT_EQ(preview.accessibleName().toStdString(), MenuAppearancePreview::accessibilityLabel(theme));
        EXPECT_TRUE(preview.testAttribute(Qt::WA_TransparentForMouseEvents));
    }
}

// While the shown settings window is on its Appearance tab, the status item keeps a preview panel
// open: clicks elsewhere leave it, Escape ends it, and so do another tab and a minimized window.
TEST_F(PanelFixture, TheAppearanceTabKeepsAPreviewPanelOpenUntilEscape) {
    // The settings window follows only the process's registered store.
    std::shared_ptr<MonitorStore> shared(std::move(store));
    registerStore(shared);
    std::vector<platform::FakeStatusItem*> made;
    platform::StatusBar bar(platform::FakeStatusItem::factory(&made), std::make_unique<platform::EventMonitors>(), [] {
        return std::vector<platform::ScreenFrames>{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
    });
    LegacyStatusItem item(*shared, bar);
    SettingsWindowCoordinator& coordinator = SettingsWindowCoordinator::shared();
    coordinator.show(*shared);
    drain();
    QMainWindow* settings = coordinator.window();
    ASSERT_NE(settings, nullptr);
    // A preview counts only when the item says so and its panel exists and is visible. The pointer
    // is tested before it is used.
    const auto previewing = [&] { return item.isPreviewing() && item.panel() && item.panel()->isVisible(); };
    EXPECT_FALSE(previewing()) << "not on another tab";

    // The settings window and the status item react through queued work, so the queue is drained
    // before the outcome is checked.
    const auto select = [&](SettingsTab tab) {
        shared->settings().setSelectedTab(tab);
        drain();
    };
    select(SettingsTab::appearance);
    ASSERT_TRUE(previewing());
    EXPECT_NE(hostedPanel(item.panel()), nullptr) << "the preview is the menu panel itself";
    // Two kinds of click are tried: one inside the settings window, and one reported by the global
    // monitor, as a click in another application would be.
    QTest::mouseClick(settings->windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    bar.monitors().deliverGlobal({platform::EventType::leftMouseDown, platform::kVKUnknown, nullptr});
    drain();
    EXPECT_TRUE(previewing()) << "clicks elsewhere leave it open";
    QTest::keyClick(settings->windowHandle(), Qt::Key_Escape);
    drain();
    EXPECT_FALSE(previewing()) << "Escape closes it";

    // Escape ended the preview without changing the tab, so another tab has to be chosen first for
    // the return to count as a change.
    select(SettingsTab::application);
    select(SettingsTab::appearance);
    ASSERT_TRUE(previewing()) << "back on the tab, it opens again";
    select(SettingsTab::application);
    EXPECT_FALSE(previewing()) << "another tab ends it";
    // Opens the preview once more, so that minimizing has something to end.
    select(SettingsTab::appearance);
    settings->showMinimized();
    drain();
    EXPECT_FALSE(previewing()) << "a minimized window ends it";

    // The window closes and the item stops while the store is still held by `shared`; the deferred
    // deletes are then flushed for the same reason.
    settings->close();
    drain();
    item.stop();
    // The closed panel's content goes before the store it observes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(PanelFixture, AboutShowsNameVersionAndCredits) {
    AboutInfo about = AboutInfo::current();
    EXPECT_EQ(about.name, "Ostrel");
    EXPECT_EQ(about.version, "") << "no bundle around the test program";
    EXPECT_EQ(about.credits, "Temperature monitoring and fan control for Mac");
    // The test program has no version of its own, so one is supplied to prove the label shows what
    // it is given.
    showAboutDialog({"Ostrel", "1.2.3", about.credits});
    AboutDialog* dialog = currentAboutDialog();
    ASSERT_NE(dialog, nullptr);
    // The labels are found by object name, so those names are part of what the dialog must keep.
    EXPECT_EQ(dialog->findChild<QLabel*>("name")->text(), "Ostrel");
    EXPECT_EQ(dialog->findChild<QLabel*>("version")->text(), "1.2.3");
    EXPECT_EQ(dialog->findChild<QLabel*>("credits")->text().toStdString(), about.credits);
    dialog->close();
    // Closing only schedules the dialog's deletion; the current dialog is null once that has been
    // carried out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(currentAboutDialog(), nullptr);
}

// The theme preview's backdrop takes increased contrast (and reduced transparency) from the user's
// appearance, as the live panel's does, and redraws when they change.
TEST_F(PanelFixture, ThePreviewBackdropFollowsTheUsersContrast) {
    // Declared before the preview, which keeps a pointer to it, so it is destroyed after the
    // preview.
    platform::FakeAppearance appearance;
    MenuAppearancePreview preview(MenuAppearance::milkGlass, nullptr, &appearance);
    preview.resize(preview.sizeHint());
    const QPoint backdropOnly(40, 6); // above the first heading, inside the rounded corners
    const QColor normal = preview.grab().toImage().pixelColor(backdropOnly);
    EXPECT_EQ(preview.backdrop(), NativeMenuBackdrop::make(MenuAppearance::milkGlass, std::nullopt, false, false, false));

    // Only the contrast flag is set. The preview must pick it up from the change itself, as
    // nothing here updates it by hand.
    appearance.set({false, false, true, false});
    EXPECT_EQ(preview.backdrop(), NativeMenuBackdrop::make(MenuAppearance::milkGlass, std::nullopt, false, false, true));
    // Contrast raises the tint from the usual 0.68 to 0.96: nearly opaque, but a little of the
    // base still shows.
    EXPECT_DOUBLE_EQ(preview.backdrop().tintOpacity, 0.96);
    const QColor contrasted = preview.grab().toImage().pixelColor(backdropOnly);
    EXPECT_NE(contrasted.rgb(), normal.rgb());

    // Reduced transparency alone makes the tint fully opaque, so the painted pixel equals the tint
    // exactly.
    appearance.set({false, false, false, true});
    EXPECT_DOUBLE_EQ(preview.backdrop().tintOpacity, 1.0);
    EXPECT_EQ(preview.grab().toImage().pixelColor(backdropOnly).rgb(), QColor(246, 248, 250).rgb());
}

// Assistive tools see every title, row and action of the painted content as an element of its own,
// and can press the actions.
TEST_F(PanelFixture, EveryRowAndActionIsAnAccessibleElement) {
    MenuPanel& p = open(1600);
    QAccessibleInterface* content = QAccessible::queryAccessibleInterface(p.contentView());
    ASSERT_NE(content, nullptr);
    // Indexed by the spoken name, so of two children with the same name just the later one would
    // be kept. The interfaces belong to Qt and aren't freed here.
    std::map<std::string, QAccessibleInterface*> byName;
    for (int i = 0; i < content->childCount(); ++i) {
        QAccessibleInterface* child = content->child(i);
        ASSERT_NE(child, nullptr) << i;
        // Assistive tools walk the tree in both directions, so index, child and parent have to
        // agree.
        EXPECT_EQ(content->indexOfChild(child), i);
        EXPECT_EQ(child->parent(), content);
        byName[child->text(QAccessible::Name).toStdString()] = child;
    }
    for (const char* title : {"Show Main Window", "Settings…", "About", "Help & Support", "Quit"}) {
        ASSERT_TRUE(byName.count(title)) << title;
        QAccessibleInterface* action = byName[title];
        EXPECT_EQ(action->role(), QAccessible::Button) << title;
        EXPECT_TRUE(action->state().focusable) << title;
        ASSERT_NE(action->actionInterface(), nullptr) << title;
        // Accessible rectangles are in screen coordinates, so the painted row's centre is mapped
        // to the screen before the comparison.
        EXPECT_TRUE(action->rect().contains(p.contentView()->mapToGlobal(frameOf(title).center().toPoint()))) << title;
    }
    int temperatures = 0;
    for (const MenuElement& e : p.menuLayout().elements) {
        if (!e.temperature) continue;
        ++temperatures;
        // Name and value are joined with a space, so a reader hears the temperature along with the
        // sensor; the help text goes into the description.
        const std::string name = e.temperature->name + " " + e.temperature->value;
        ASSERT_TRUE(byName.count(name)) << name;
        EXPECT_EQ(byName[name]->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(byName[name]->text(QAccessible::Description).toStdString(), e.temperature->help);
    }
    // Without this the loop above would pass on a layout that has no temperatures at all.
    EXPECT_GT(temperatures, 0);
    ASSERT_TRUE(byName.count("Fan 0, 1850 RPM \xC2\xB7 37%")) << "the fan row with its speed";
    EXPECT_EQ(byName["Fans"]->role(), QAccessible::Heading);

    RecordingWindow window(log);
    p.presentation()->window = &window;
    // Pressing through the accessibility interface has to leave the same trace as a mouse click on
    // the row, dismissal first.
    byName["About"]->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(log, (std::vector<std::string>{"dismiss", "about Ostrel", "activate"}));
}

// The keyboard reaches the rows of the focused panel: the arrow keys and Tab move the hover
// highlight (wrapping), Return runs the highlighted action, Escape closes the panel.
TEST_F(PanelFixture, TheKeyboardMovesTheHighlightRunsActionsAndCloses) {
    MenuPanel& p = open(240); // short: the content scrolls
    // The windows the actions close, shown before the panel takes the keyboard.
    RecordingWindow window(log), host(log);
    p.activateWindow(); // the windows shown last took the activation
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p));
    ASSERT_EQ(QApplication::focusWidget(), p.contentView());
    std::vector<std::string> rows;
    // Ids are kept instead of indices or references, since each key press redraws the panel and
    // replaces the layout.
    for (std::size_t i : p.contentView()->keyboardRows()) rows.push_back(p.menuLayout().elements[i].id);
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rows.back(), "Quit");
    // Focus is checked before each key, so a lost focus shows up as such. A failed assertion
    // leaves just this lambda; the test goes on.
    const auto press = [&](Qt::Key key) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_EQ(focused, p.contentView());
        QTest::keyClick(focused, key);
    };
    // Collects every highlighted element, so comparing with a one-entry list also proves that no
    // second row stayed lit.
    const auto highlighted = [&] {
        std::vector<std::string> ids;
        for (const MenuElement& e : p.menuLayout().elements)
            if (e.highlighted) ids.push_back(e.id);
        return ids;
    };

    // Nothing is highlighted at first, and Down then starts at the first row.
    press(Qt::Key_Down);
    EXPECT_EQ(highlighted(), std::vector<std::string>{rows[0]});
    press(Qt::Key_Tab);
    EXPECT_EQ(highlighted(), std::vector<std::string>{rows[1]});
    // Back from the second row to the first, so that Up is pressed at the very top and has to
    // wrap.
    press(Qt::Key_Backtab);
    press(Qt::Key_Up);
    EXPECT_EQ(highlighted(), std::vector<std::string>{"Quit"}) << "from the first row up to the last";
    // Brought into view and painted with the pointer's highlight.
    const QPoint quit = p.contentView()->mapTo(&p, QPoint(6, static_cast<int>(frameOf("Quit").center().y())));
    EXPECT_TRUE(p.rect().contains(quit));
    EXPECT_EQ(p.grab().toImage().pixelColor(quit).rgb(), QColor(21, 84, 182).rgb());
    press(Qt::Key_Down);
    EXPECT_EQ(highlighted(), std::vector<std::string>{rows[0]}) << "from the last row down to the first";

    const auto moveTo = [&](const std::string& id) {
        // At most one full round of the rows, so an id the keyboard can't reach ends in the
        // assertion below instead of an endless loop.
        for (std::size_t i = 0; i < rows.size() && highlighted() != std::vector<std::string>{id}; ++i)
            press(Qt::Key_Down);
        ASSERT_EQ(highlighted(), std::vector<std::string>{id});
    };
    // Return on a temperature row does nothing; on an action it runs it. (Every redraw records the
    // panel's own window in the handle: the test's window replaces it right before the key.)
    const auto temperature = std::find_if(p.menuLayout().elements.begin(), p.menuLayout().elements.end(),
                                          [](const MenuElement& e) { return e.kind == MenuElementKind::temperatureRow; });
    ASSERT_NE(temperature, p.menuLayout().elements.end());
    const std::string temperatureRow = temperature->id; // the layout is replaced at every redraw
    moveTo(temperatureRow);
    p.presentation()->window = &window;
    press(Qt::Key_Return);
    EXPECT_TRUE(log.empty());
    moveTo("About");
    p.presentation()->window = &window;
    press(Qt::Key_Return);
    EXPECT_EQ(log, (std::vector<std::string>{"dismiss", "about Ostrel", "activate"}));

    log.clear();
    // The other window was closed by "About", so Escape gets one that is still visible.
    p.presentation()->window = &host;
    ASSERT_EQ(QApplication::focusWidget(), p.contentView());
    press(Qt::Key_Escape);
    EXPECT_EQ(log, std::vector<std::string>{"dismiss"});
    EXPECT_FALSE(host.isVisible());
}

} // namespace
} // namespace ostrel::testing
