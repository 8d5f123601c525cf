// The monitor window's widgets, offscreen, against a real store fed scripted snapshots: the
// sidebar, search, pause, the history sheet, tearing the content down when minimized, the list's
// scroll position across a sample, plain text from outside, and pixel probes of the painted parts.

#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Monitor/MonitorView.hpp"
#include "Kaltro/Monitor/MonitorWindowVisibility.hpp"
#include "Kaltro/Monitor/Widgets/HistoryPlotWidget.hpp"
#include "Kaltro/Monitor/Widgets/MonitorContent.hpp"
#include "Kaltro/Monitor/Widgets/ReadingWidgets.hpp"
#include "Kaltro/Monitor/Widgets/TemperatureList.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Tests/FanCore/TestSupport.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QDialog>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

#include <map>

namespace ostrel {

namespace {

using testing::at;
using testing::reading;

// Keeps the order of the rows, so comparing two results checks both which rows are listed and how
// they are sorted, while values and colours stay out of it.
std::vector<std::string> ids(const std::vector<MenuTemperatureRow>& rows) {
    std::vector<std::string> result;
    for (const auto& r : rows) result.push_back(r.id);
    return result;
}

// The same reduction for what the list really holds, so a test can set it against the store's own
// rows.
std::vector<std::string> ids(const TemperatureListModel& model) {
    std::vector<std::string> result;
    for (const auto& r : model.rows()) result.push_back(r.id);
    return result;
}

// Matches the whole title exactly, and toStdString() gives UTF-8, so titles with "…" compare as
// written. Returns nullptr when no item has the title; tests that trigger the result at once need
// the title to be there.
QAction* action(const MonitorContent& content, const std::string& title) {
    for (QAction* item : content.actionsMenu()->actions())
        if (item->text().toStdString() == title) return item;
    return nullptr;
}

// Every test shares one process-wide MonitorViewEnvironment, which this fixture points at its own
// clock and appearance. Views are locals of the test bodies, so they are gone before those members
// are.
class MonitorWidgets : public testing::StoreFixture {
protected:
    MonitorWidgets() {
        // Comes first because Qt needs a QApplication before a widget can be built.
        testing::offscreenApplication();
        auto& environment = MonitorViewEnvironment::shared();
        environment.clock = &clock;
        environment.appearance = &appearance;
        // Reads the member at each call, so a test can change macOS12 after the fixture is built
        // and before it opens a view.
        environment.macOS12OrLater = [this] { return macOS12; };
        environment.legacyHistoryLook = [] { return false; };
    }
    // Puts the defaults back, since the environment outlives the fixture and would otherwise keep
    // pointers to its destroyed members.
    ~MonitorWidgets() override { MonitorViewEnvironment::shared() = {}; }

    // Builds one sample stamped at the given second. The offset moves every temperature alike, so
    // a later sample can be told from the first: TC0P reads 60, or 61 with an offset of 1. The
    // extra sensors only make the list longer.
    TelemetrySnapshot snapshot(double seconds, int extra = 0, double offset = 0) {
        std::vector<SensorReading> sensors{
            reading("TC0P", SensorGroup::cpu, 60 + offset, ReadingQuality::valid, "CPU proximity"),
            reading("TC1C", SensorGroup::cpu, 70 + offset, ReadingQuality::valid, "CPU core"),
            reading("TG0D", SensorGroup::gpu, 65 + offset, ReadingQuality::valid, "GPU die"),
            reading("TB1T", SensorGroup::battery, 30 + offset, ReadingQuality::valid, "Battery"),
        };
        for (int i = 0; i < extra; ++i)
            sensors.push_back(reading("Tx" + std::to_string(i), SensorGroup::other, 40 + offset));
        FanReading fan = testing::fan(0, 1800);
        fan.maximumRPM = 6000;
        return testing::snapshotAt(at(seconds), std::move(sensors), {fan});
    }

    // The wall clock is set before the store is made and stands half a second after the sample's
    // stamp of 0, so the first reading is recent.
    MonitorStore& makeStore(int extra = 0) {
        clock.setWall(at(0.5));
        MonitorStore& monitor = make({snapshot(0, extra)});
        monitor.setShowUnmapped(true);
        settle();
        return monitor;
    }

    // Qt's event loop and the fixture's drain() can each queue work for the other, so they take
    // turns for four rounds. The last processEvents() delivers what the final drain() posted.
    // Tests call this after each action whose effect arrives by way of events.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            drain();
        }
        QApplication::processEvents();
    }

    // The fixed size matters to the pixel probes, which use absolute positions in the window. The
    // view is shown and settled before it is returned, because content() exists only while the
    // view is rendering. The caller owns the view, and its destruction ends the rendering.
    std::unique_ptr<MonitorView> showView(MonitorStore& monitor) {
        auto view = std::make_unique<MonitorView>(monitor);
        view->resize(1148, 980);
        view->show();
        settle();
        return view;
    }

    platform::FakeAppearance appearance;
    bool macOS12 = true;
};

TEST_F(MonitorWidgets, SidebarClickShowsOnlyThatCategoryAndReportsItSelected) {
    MonitorStore& monitor = makeStore();
    auto view = showView(monitor);
    MonitorContent* content = view->content();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(ids(content->model()), ids(monitor.menuRows()));

    QTest::mouseClick(content->sidebarButton(MonitorCategory::cpu), Qt::LeftButton);
    settle();
    // The expected rows come from the store's own rows put through rows() with an empty search, so
    // the test follows the category rules without listing ids.
    const auto expected = ids(rows(MonitorCategory::cpu, monitor.menuRows(), ""));
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ids(content->model()), expected);
    EXPECT_EQ(view->presentation().category(), MonitorCategory::cpu);
    // Asks the accessibility interface, so the selection is checked as a screen reader gets it and
    // not just as it is painted.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(content->sidebarButton(MonitorCategory::cpu))->state().selected);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(content->sidebarButton(MonitorCategory::all))->state().selected);
}

TEST_F(MonitorWidgets, SearchFiltersAndCloseBringsTheListBack) {
    MonitorStore& monitor = makeStore();
    auto view = showView(monitor);
    MonitorContent* content = view->content();
    EXPECT_FALSE(content->searchBar()->isVisible());
    action(*content, "Search…")->trigger();
    settle();
    ASSERT_TRUE(content->searchBar()->isVisible());
    QTest::keyClicks(content->searchField(), "gpu");
    settle();
    EXPECT_EQ(monitor.search(), "gpu");
    const auto matching = ids(rows(MonitorCategory::all, monitor.menuRows(), "gpu"));
    ASSERT_FALSE(matching.empty());
    // Together with the check for an empty result, this shows that the search text really removed
    // some rows and kept others.
    EXPECT_LT(matching.size(), monitor.menuRows().size());
    EXPECT_EQ(ids(content->model()), matching);
    // The field's own text and cursor stay as typed.
    EXPECT_EQ(content->searchField()->cursorPosition(), 3);

    QTest::mouseClick(content->searchClose(), Qt::LeftButton);
    settle();
    EXPECT_EQ(monitor.search(), "");
    EXPECT_FALSE(content->searchBar()->isVisible());
    EXPECT_EQ(ids(content->model()), ids(monitor.menuRows()));

    // A new window opens with the field shown while a search text is set.
    monitor.setSearch("nothing matches");
    // This view is built but never shown, so showSearch() must already be true from construction.
    // The text matches no row, so the flag can't depend on there being results.
    auto second = std::make_unique<MonitorView>(monitor);
    EXPECT_TRUE(second->presentation().showSearch());
}

TEST_F(MonitorWidgets, PauseTurnsIntoResumeAndTheSummaryShowsDash) {
    MonitorStore& monitor = makeStore();
    auto view = showView(monitor);
    MonitorContent* content = view->content();
    // No dash may be there beforehand, or the dash after pausing would say nothing about the
    // pause.
    EXPECT_EQ(content->averageLabel()->text().toStdString().find("—"), std::string::npos);
    action(*content, "Pause Readings")->trigger();
    settle();
    EXPECT_FALSE(monitor.monitoring());
    // The item is looked up again by its new title, since pausing changes its text.
    EXPECT_NE(action(*content, "Resume Readings"), nullptr);
    EXPECT_EQ(content->averageLabel()->text().toStdString(), "Average Computer:  —");
    EXPECT_EQ(content->cpuLabel()->text().toStdString(), "CPU:  —");
    EXPECT_EQ(content->averageLabel()->textFormat(), Qt::PlainText);
}

TEST_F(MonitorWidgets, HistoryOpensTheSheetAndReturnClosesIt) {
    MonitorStore& monitor = makeStore();
    auto view = showView(monitor);
    action(*view->content(), "Temperature History…")->trigger();
    settle();
    ASSERT_TRUE(view->presentation().showHistory());
    // A QPointer turns null if closing the sheet deletes it, so the last check can accept a
    // deleted sheet as well as a hidden one.
    QPointer<QDialog> sheet = view->historySheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // QDialog answers Return by clicking its default button, so this takes the same path as a
    // user's key press.
    QTest::keyClick(sheet.data(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(view->presentation().showHistory());
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
}

TEST_F(MonitorWidgets, TheHistoryLookFollowsTheInterfacePath) {
    MonitorStore& monitor = makeStore();
    // With the fixture's fixed answer removed, the look has to come from ui::scenePath().
    MonitorViewEnvironment::shared().legacyHistoryLook = nullptr;
    // The scene path is global state, so it is remembered here and put back after the loop for the
    // tests that follow.
    const bool scenePathBefore = ui::scenePath();
    for (bool scenes : {true, false}) {
        ui::setScenePath(scenes);
        auto view = showView(monitor);
        view->presentation().setShowHistory(true);
        settle();
        ASSERT_NE(view->historySheet(), nullptr);
        HistoryPlotWidget* plot = nullptr;
        // Goes through all child widgets with dynamic_cast, which finds the plot by its C++ type
        // and doesn't depend on Qt's meta-object data for that class.
        for (QWidget* child : view->historySheet()->findChildren<QWidget*>())
            if (auto* found = dynamic_cast<HistoryPlotWidget*>(child)) plot = found;
        ASSERT_NE(plot, nullptr);
        EXPECT_EQ(plot->look(), scenes ? HistoryLook::modernChart : HistoryLook::legacyHistoryPlot);
        view->presentation().setShowHistory(false);
        settle();
    }
    ui::setScenePath(scenePathBefore);
}

// Pictures for review, not compared: run with --gtest_also_run_disabled_tests.
TEST_F(MonitorWidgets, DISABLED_Screenshots) {
    MonitorStore& monitor = makeStore(30);
    // Saving a picture doesn't create missing folders, so the path is made first.
    QDir().mkpath(QStringLiteral("/tmp/shots/monlist"));
    for (bool dark : {false, true}) {
        appearance.set({dark, false, false, false});
        auto view = showView(monitor);
        view->resize(1148, 980);
        settle();
        view->grab().save(QStringLiteral("/tmp/shots/monlist/monitor-%1.png").arg(dark ? "dark" : "light"));
    }
}

TEST_F(MonitorWidgets, MinimizingTearsTheContentDownAndStopsDetailedSampling) {
    MonitorStore& monitor = makeStore();
    auto view = showView(monitor);
    ASSERT_NE(view->content(), nullptr);
    // The count is kept for each store and says how many views are rendering it at the moment.
    EXPECT_EQ(MonitorRenderingViews::count(monitor), 1);
    EXPECT_TRUE(view->content()->clockTimer().isActive());

    view->setWindowState(Qt::WindowMinimized);
    settle();
    EXPECT_EQ(view->content(), nullptr);
    EXPECT_EQ(MonitorRenderingViews::count(monitor), 0);

    view->setWindowState(Qt::WindowNoState);
    view->show();
    settle();
    // The content is built anew after restoring, so a pointer taken before minimizing must not be
    // used again; this asks the view for it afresh.
    EXPECT_NE(view->content(), nullptr);
    EXPECT_EQ(MonitorRenderingViews::count(monitor), 1);

    // A second view that renders and then goes keeps sampling on for the first.
    auto second = showView(monitor);
    EXPECT_EQ(MonitorRenderingViews::count(monitor), 2);
    // There is no settle() before the next check: the view's destructor itself has to lower the
    // count.
    second.reset();
    EXPECT_EQ(MonitorRenderingViews::count(monitor), 1);
    view.reset();
    EXPECT_EQ(MonitorRenderingViews::count(monitor), 0);
}

TEST_F(MonitorWidgets, TheListKeepsItsScrollPositionAcrossASampleAndTheTick) {
    MonitorStore& monitor = makeStore(80);
    auto view = showView(monitor);
    MonitorContent* content = view->content();
    QScrollBar* bar = content->list()->verticalScrollBar();
    // QScrollBar clamps a value to its maximum, so the range must exceed 300 for the position set
    // next to be real. The 80 extra sensors provide that length.
    ASSERT_GT(bar->maximum(), 300);
    bar->setValue(300);
    const int rowsBefore = content->model().rowCount();

    // Moves the clock along with the new sample, keeping the half second between the stamp of 2
    // and the present.
    clock.setWall(at(2.5));
    MonitorStoreProbe::accept(monitor, snapshot(2, 80, 1.0));
    settle();
    // Runs the periodic update by hand, so the test needn't wait for the timer.
    content->tick();
    settle();
    EXPECT_EQ(bar->value(), 300);
    EXPECT_EQ(content->model().rowCount(), rowsBefore);
    const auto& listed = content->model().rows();
    const auto cpu = std::find_if(listed.begin(), listed.end(), [](const auto& r) { return r.id == "TC0P"; });
    ASSERT_NE(cpu, listed.end());
    // 60 plus the offset of 1 gives 61, which proves the new sample reached the list. Without
    // this, a list that ignored the sample would keep its position too.
    EXPECT_EQ(cpu->value, "61°C");
}

TEST_F(MonitorWidgets, OutsideTextIsShownAsPlainText) {
    clock.setWall(at(0.5));
    // The snapshot is built here and not through makeStore(), because the name has to be changed
    // before the store sees it.
    TelemetrySnapshot s = snapshot(0);
    s.sensors[0].name = "<b>x</b><img src=\"file:///etc/passwd\">";
    MonitorStore& monitor = make({s});
    monitor.setShowUnmapped(true);
    auto view = showView(monitor);
    MonitorContent* content = view->content();
    const auto& rows = content->model().rows();
    const auto found = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "TC0P"; });
    ASSERT_NE(found, rows.end());
    // The model holds the name unchanged, markup included; escaping belongs to the places that
    // show it as rich text.
    EXPECT_EQ(found->name, s.sensors[0].name);

    // Every text of the content is plain; help goes out escaped.
    for (QLabel* label : content->findChildren<QLabel*>())
        if (!label->text().isEmpty()) {
            // A QLabel left at Qt's default format guesses from the text, and would render a name
            // like this one as markup.
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    const int row = static_cast<int>(found - rows.begin());
    const QRect rect = content->list()->visualRect(content->model().index(row));
    // Item views handle tooltip events on their viewport, so the event is sent there, with the
    // position in viewport coordinates and again in global ones.
    QHelpEvent help(QEvent::ToolTip, rect.center(), content->list()->viewport()->mapToGlobal(rect.center()));
    QApplication::sendEvent(content->list()->viewport(), &help);
    EXPECT_TRUE(QToolTip::text().startsWith(QStringLiteral("<p>")));
    // The tooltip is shared by the whole application, so it is hidden before the next test.
    QToolTip::hideText();
}

TEST_F(MonitorWidgets, TheMenuIndicatorShowsOnlyOnEleven) {
    MonitorStore& monitor = makeStore();
    std::map<bool, QImage> drawn;
    for (bool twelve : {false, true}) {
        macOS12 = twelve;
        auto view = showView(monitor);
        EXPECT_EQ(view->content()->actionsButton()->property("menuIndicator").toBool(), !twelve);
        EXPECT_EQ(view->content()->actionsButton()->popupMode(), QToolButton::InstantPopup);
        // The image is a copy, so it can be compared after this pass's view is destroyed.
        drawn[twelve] = view->content()->actionsButton()->grab().toImage();
    }
    // The arrow is the only difference between the two buttons.
    EXPECT_EQ(drawn[false].size(), drawn[true].size());
    EXPECT_NE(drawn[false], drawn[true]);
}

// Pixel probes.

QColor pixel(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(x * image.devicePixelRatio()),
                            static_cast<int>(y * image.devicePixelRatio()));
}

// Compares red, green and blue separately and ignores alpha. With the default tolerance, 222
// matches 228 but not 229.
bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST_F(MonitorWidgets, ReadingBarFillsToTheValueAndMarksThePeak) {
    const int w = 220;
    const int h = 15;
    for (double celsius : {85.0, 95.0, 105.0}) {
        const auto state =
            temperatureRowState("K", reading("K", SensorGroup::cpu, celsius), 108, true, at(0), TemperatureUnit::celsius);
        QImage image(w, h, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels until it is filled.
        image.fill(Qt::white);
        QPainter painter(&image);
        const QColor fill = qColor(color(state.barColor, ColorScheme::light));
        ReadingBar::paint(painter, QRectF(0, 0, w, h), state.fraction, state.peak, fill, ColorScheme::light);
        // The painter must be finished before the image is read.
        painter.end();
        // Asks for the same geometry the bar is painted with, so the probes move with the value:
        // the middle of the fill, three pixels past its end, and both sides of the peak mark.
        const auto g = readingBarGeometry(w, state.fraction, state.peak);
        EXPECT_TRUE(near(pixel(image, *g.fillWidth / 2, h / 2.0), fill)) << celsius;
        EXPECT_TRUE(near(pixel(image, *g.fillWidth + 3, h / 2.0), QColor(222, 222, 222), 12)) << celsius; // track
        // The mark darkens whatever lies under it.
        EXPECT_LT(pixel(image, *g.peakX + 1, h / 2.0).lightness(), pixel(image, *g.peakX - 3, h / 2.0).lightness() - 40)
            << celsius;
    }
}

TEST_F(MonitorWidgets, FanBlockDrawsItsBarInTheSpeedColour) {
    // 5400 of 6000 RPM fills 90 percent of the bar, so the probe at 45 percent lands in the fill
    // and the one at 95 percent lies beyond it.
    FanReading fan = testing::fan(0, 5400);
    fan.maximumRPM = 6000;
    ReferenceFanRow row;
    // The row sits in no window or layout that would size it, so it gets its size here; grab()
    // then renders it without showing it.
    row.resize(400, ReferenceFanRow::height);
    row.setState(fanRowState(fan, true, 1000), ColorScheme::light);
    const QImage image = row.grab().toImage();
    const QRectF bar = row.barRect();
    EXPECT_TRUE(near(pixel(image, bar.left() + bar.width() * 0.45, bar.center().y()), qColor(MonitorColors::red)));
    EXPECT_FALSE(near(pixel(image, bar.left() + bar.width() * 0.95, bar.center().y()), qColor(MonitorColors::red)));
}

TEST_F(MonitorWidgets, TheSelectedSidebarRowIsWhiteOnBlueInBothSchemes) {
    MonitorStore& monitor = makeStore();
    for (bool dark : {false, true}) {
        appearance.set({dark, false, false, false});
        auto view = showView(monitor);
        QAbstractButton* all = view->content()->sidebarButton(MonitorCategory::all);
        QAbstractButton* cpu = view->content()->sidebarButton(MonitorCategory::cpu);
        const QImage selected = all->grab().toImage();
        const QImage plain = cpu->grab().toImage();
        const QColor blue = qColor(FanControlColors::blue(dark ? ColorScheme::dark : ColorScheme::light));
        // Eight points in from the right edge the probe meets the row's background, clear of the
        // title.
        EXPECT_TRUE(near(pixel(selected, all->width() - 8, all->height() / 2.0), blue)) << dark;
        EXPECT_FALSE(near(pixel(plain, cpu->width() - 8, cpu->height() / 2.0), blue)) << dark;
        // Some of the title is white.
        bool white = false;
        // Letters are thin and antialiased, so no single pixel can be relied on. The scan covers
        // 30 columns by 19 rows and stops at the first pixel with lightness above 240.
        for (int x = 40; x < 70 && !white; ++x)
            for (int y = 5; y < 24 && !white; ++y) white = pixel(selected, x, y).lightness() > 240;
        EXPECT_TRUE(white) << dark;
    }
}

// A change of the system appearance repaints the open window at once in the other look: the
// header, the sidebar and the content's background take that look's colours.
TEST_F(MonitorWidgets, TheOpenWindowTakesTheOtherLookAtOnce) {
    MonitorStore& monitor = makeStore();
    // Starts light so that the first pass, to dark, is a real change; the second pass then changes
    // back. The same view stays open throughout.
    appearance.set({false, false, false, false});
    auto view = showView(monitor);
    for (bool dark : {true, false}) {
        appearance.set({dark, false, false, false});
        settle();
        const QImage shot = view->grab().toImage();
        const MonitorContentColors colors = monitorContentColors(dark ? ColorScheme::dark : ColorScheme::light);
        // Right of the summary's texts, left of the Actions menu; below the ten categories; below the
        // four rows of the list.
        EXPECT_TRUE(near(pixel(shot, view->width() - 300, 4), qColor(colors.header))) << dark;
        EXPECT_TRUE(near(pixel(shot, 8, 42 + 450), qColor(colors.sidebar))) << dark;
        EXPECT_TRUE(near(pixel(shot, 400, 42 + 200), qColor(colors.background))) << dark;
    }
}

} // namespace
} // namespace ostrel
