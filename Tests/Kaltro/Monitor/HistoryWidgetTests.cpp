// The history card, the painted plots and the sheet, offscreen against a real store.

#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Monitor/MonitorWindowPresentation.hpp"
#include "Kaltro/Monitor/Widgets/HistoryCard.hpp"
#include "Kaltro/Monitor/Widgets/HistoryChart.hpp"
#include "Kaltro/Monitor/Widgets/HistoryColors.hpp"
#include "Kaltro/Monitor/Widgets/HistoryPlotWidget.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace ostrel {
namespace {

using testing::at;

// An appearance the test switches itself. setDark tells the observers; writing to `settings`
// directly changes what current() returns without telling anyone, which is enough before a widget
// exists.
struct FixedAppearance final : platform::Appearance {
    platform::AppearanceSettings settings;
    platform::AppearanceSettings current() const override { return settings; }
    void setDark(bool dark) {
        settings.darkAppearance = dark;
        notify(settings);
    }
};

struct Sample {
    double t;
    std::optional<double> cpu;
    std::optional<double> gpu;
};

// Builds the history by appending snapshots with one CPU and one GPU sensor, under the store's own
// limits for age and number of points. A nullopt value still appends a snapshot, so the gap is a
// point without a value and not a missing point.
TelemetryHistory historyOf(const std::vector<Sample>& samples, Date origin = at(0)) {
    TelemetryHistory history(MonitorStore::historyRetention, MonitorStore::historyPoints);
    for (const Sample& s : samples)
        history.append(
            testing::snapshotAt(addingSeconds(origin, s.t), {testing::reading("TC0P", SensorGroup::cpu, s.cpu),
                                                             testing::reading("TG0P", SensorGroup::gpu, s.gpu)}));
    return history;
}

// Two minutes at 1 s: the CPU rising from 40 to 60 °C with t = 60 s missing, the GPU at 55 °C.
std::vector<Sample> fixedSamples() {
    std::vector<Sample> samples;
    for (int t = 0; t <= 120; ++t)
        samples.push_back({double(t), t == 60 ? std::nullopt : std::optional<double>(40 + t / 6.0), 55});
    return samples;
}

struct HistoryWidgetTest : testing::StoreFixture {
    // Qt needs its application object before the first widget. The wall clock stands at 120 s,
    // where the fixed samples end, and the interval of 1 s matches their spacing, so the one
    // missing point is their sole break. Draining last keeps the work caused by this setup out of
    // the tests.
    HistoryWidgetTest() {
        testing::offscreenApplication();
        clock.setWall(at(120));
        make();
        store->setInterval(1);
        drain();
    }
    // Closes what a test left open while the appearance and the inherited store still exist, since
    // this body runs before members and base are destroyed. The posted deletions are then carried
    // out by hand, as no event loop follows that would do it.
    ~HistoryWidgetTest() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // processEvents alone leaves objects marked with deleteLater alive here, so the deletions are
    // sent in a second step. Checks that a sheet is gone depend on this.
    static void deliver() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    FixedAppearance appearance;
};

TEST_F(HistoryWidgetTest, TheCardShowsTheEmptyTextUntilThereIsHistoryAndRebuildsOnlyWhenItsInputsChange) {
    HistoryChart card(*store, HistoryLook::modernChart, appearance, clock);
    card.resize(640, 200);
    card.show();
    EXPECT_TRUE(card.emptyText()->isVisibleTo(&card));
    EXPECT_FALSE(card.plot()->isVisibleTo(&card));
    EXPECT_EQ(card.emptyText()->text(), "History appears as Ostrel records temperature readings.");
    EXPECT_TRUE(card.rangeButton(0)->isChecked());

    store->setHistory(historyOf(fixedSamples()));
    deliver();
    ASSERT_TRUE(card.plot()->isVisibleTo(&card));
    EXPECT_FALSE(card.emptyText()->isVisibleTo(&card));
    // The range of 120 s ends at 120 s and includes the point at 0, so all 121 samples count: the
    // CPU misses one of them, the GPU none.
    EXPECT_EQ(card.plot()->readings().size(), 120u + 121u);

    // Repaints, notices without a change and a change of appearance reuse the built geometry.
    card.plot()->grab();
    // grab() forces a real paint, and the count checked below shows that a second paint does not
    // build the geometry again.
    card.plot()->grab();
    store->sendChange();
    deliver();
    appearance.setDark(true);
    drain();
    EXPECT_TRUE(card.plot()->darkAppearance());
    card.plot()->grab();
    // The colours are applied while painting, so a dark appearance must repaint the plot without
    // another build.
    EXPECT_EQ(card.plot()->geometryBuilds(), 1);

    // The range, the unit and the size each rebuild it.
    card.rangeButton(1)->click();
    // The click reaches the store at once, before any events are delivered.
    EXPECT_EQ(store->historySeconds(), 600);
    deliver();
    EXPECT_TRUE(card.rangeButton(1)->isChecked());
    card.plot()->grab();
    EXPECT_EQ(card.plot()->geometryBuilds(), 2);
    change([](OstrelSettings& s) { s.temperatureUnit = TemperatureUnit::fahrenheit; });
    deliver();
    ASSERT_FALSE(card.plot()->readings().empty());
    EXPECT_DOUBLE_EQ(card.plot()->readings().front().value, 104); // 40 °C
    // Painting between the two changes gives each its own build: the third for the unit, the
    // fourth for the size.
    card.plot()->grab();
    card.resize(500, 200);
    card.plot()->grab();
    EXPECT_EQ(card.plot()->geometryBuilds(), 4);
}

TEST_F(HistoryWidgetTest, TheSheetOpensWindowModalAndReturnOrEscapeClosesItAndClearsShowHistory) {
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        QWidget window;
        window.resize(900, 700);
        window.show();
        MonitorWindowPresentation presentation;
        presentation.setShowHistory(true);
        int closes = 0;
        // The QPointer turns null when the dialog is deleted, which lets the test tell a deleted
        // sheet from one that is merely hidden.
        QPointer<QDialog> sheet = openHistorySheet(
            &window, *store, HistoryLook::legacyHistoryPlot,
            [&] {
                ++closes;
                presentation.setShowHistory(false);
            },
            appearance, clock);
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->width(), 680);
        // Return works even with the range picker focused.
        sheet->findChildren<QToolButton*>().front()->setFocus();
        // Offscreen there may be no focused widget; the key then goes to the sheet itself.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet.data(), Qt::Key(key));
        deliver();
        // One key press must report exactly one close, although the dialog is both closed and
        // deleted on the way.
        EXPECT_EQ(closes, 1) << key;
        EXPECT_FALSE(presentation.showHistory()) << key;
        EXPECT_TRUE(sheet.isNull()) << key;
    }

    // "Export…" asks the store to export; a close from outside also reports once.
    QWidget window;
    int closes = 0;
    QPointer<QDialog> sheet = openHistorySheet(
        &window, *store, HistoryLook::modernChart, [&] { ++closes; }, appearance, clock);
    QPushButton* exportButton = nullptr;
    for (QPushButton* button : sheet->findChildren<QPushButton*>())
        if (button->text() == "Export\xE2\x80\xA6") exportButton = button;
    ASSERT_NE(exportButton, nullptr);
    exportButton->click();
    drain();
    // The export has to reach the store once, seen here by one proposed file name.
    EXPECT_EQ(proposedNames.size(), 1u);
    sheet->close();
    deliver();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(sheet.isNull());
}

// The colour nearest to `wanted` within a 5 × 5 square around `at`, as a distance (0 is exact).
int nearest(const QImage& image, QPointF at, const QColor& wanted) {
    // The distance adds up three channel differences and so cannot exceed 3 × 255 = 765. A result
    // of 1000 means that no pixel of the square lay inside the image.
    int best = 1000;
    for (int dx = -2; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy) {
            const QPoint p(int(std::lround(at.x())) + dx, int(std::lround(at.y())) + dy);
            if (!image.rect().contains(p)) continue;
            const QColor c = image.pixelColor(p);
            best = std::min(best, std::abs(c.red() - wanted.red()) + std::abs(c.green() - wanted.green()) +
                                      std::abs(c.blue() - wanted.blue()));
        }
    return best;
}

TEST_F(HistoryWidgetTest, BothLooksPaintTheFixedHistoryWhereTheScaleSaysAndLeaveTheBreakOpen) {
    const auto points = historyOf(fixedSamples()).points();
    auto readings = chartReadings(points, 120, 1, TemperatureUnit::celsius, at(120));
    const QColor cpu = HistoryColors::series(HistorySeries::cpu, false);
    const QColor gpu = HistoryColors::series(HistorySeries::gpu, false);

    for (HistoryLook look : {HistoryLook::modernChart, HistoryLook::legacyHistoryPlot}) {
        HistoryPlotWidget plot(look);
        plot.resize(612, 105);
        plot.setReadings(readings,
                         "\xC2\xB0"
                         "C",
                         at(120));
        QImage image(612, 105, QImage::Format_ARGB32);
        // A new QImage has undefined contents, so it is filled before the widget draws into it.
        image.fill(Qt::white);
        plot.render(&image);

        const QRectF area = plot.plotGeometry().plotArea;
        // The value axis: 39…61 in the legacy plot, the round marks 40…60 in the modern chart.
        const double low = look == HistoryLook::legacyHistoryPlot ? 39 : 40,
                     high = look == HistoryLook::legacyHistoryPlot ? 61 : 60;
        // Repeats the plot's mapping independently of it. For 45 °C at 30 s that is a quarter
        // across and, in the modern chart, three quarters down.
        auto place = [&](double t, double value) {
            return QPointF(area.left() + t / 120 * area.width(),
                           area.top() + (1 - (value - low) / (high - low)) * area.height());
        };
        const char* name = look == HistoryLook::legacyHistoryPlot ? "plain" : "chart";
        EXPECT_LT(nearest(image, place(30, 45), cpu), 60) << name;
        // At 90 s the CPU is also at 40 + 90 / 6 = 55, so the lines cross here. The GPU colour
        // must still show within the search square.
        EXPECT_LT(nearest(image, place(90, 55), gpu), 60) << name;
        EXPECT_LT(nearest(image, place(110, 40 + 110 / 6.0), cpu), 60) << name;
        // No CPU line across the missing point, and none far from the data.
        EXPECT_GT(nearest(image, place(60, 50), cpu), 120) << name;
        // At 30 s the CPU is at 45 and the GPU at 55, so 58 is clear of both lines.
        EXPECT_GT(nearest(image, place(30, 58), cpu), 120) << name;
        // The legend shows both colours.
        for (const PlotLegendEntry& entry : plot.plotGeometry().legend)
            EXPECT_LT(nearest(image, entry.mark.center(), HistoryColors::series(entry.series, false)), 60) << name;
    }
}

// Renders the sheet in both looks, light and dark, with a full history; saves the pictures for review
// when OSTREL_SCREENSHOT_DIR names a folder.
TEST_F(HistoryWidgetTest, TheSheetRendersInBothLooksAndBothAppearances) {
    std::vector<Sample> samples;
    // Half-second steps give 0 to 599.5 s, which fills the ten-minute range. Samples 700 to 711
    // lose their CPU value, leaving a visible gap from 350 s to 355.5 s.
    for (int i = 0; i < 1200; ++i) {
        const double t = i * 0.5;
        std::optional<double> cpu = 55 + 12 * std::sin(t / 40) + (i % 7) * 0.3;
        if (i >= 700 && i < 712) cpu.reset();
        samples.push_back({t, cpu, 48 + 6 * std::cos(t / 55)});
    }
    store->setHistory(historyOf(samples, at(0)));
    store->setHistorySeconds(600);
    clock.setWall(at(600));
    const char* folder = std::getenv("OSTREL_SCREENSHOT_DIR");
    for (bool dark : {false, true})
        for (HistoryLook look : {HistoryLook::modernChart, HistoryLook::legacyHistoryPlot}) {
            // Set before the sheet opens, so the sheet reads it at the start and no notice is
            // needed.
            appearance.settings.darkAppearance = dark;
            QWidget window;
            // The close callback is empty, and closing the sheet below has to cope with that.
            QPointer<QDialog> sheet = openHistorySheet(&window, *store, look, {}, appearance, clock);
            deliver();
            const QImage image = sheet->grab().toImage();
            EXPECT_EQ(image.width(), 680);
            // The sheet around the card takes the appearance, whatever Qt's own palette is.
            EXPECT_EQ(image.pixelColor(4, 4).lightness() < 128, dark);
            if (folder) {
                // Four files result, one for each look and appearance, such as
                // history-sheet-chart-light.png. Without the variable nothing is written and the
                // checks above still run.
                std::filesystem::create_directories(folder);
                const std::string file = std::string(folder) + "/history-sheet-" +
                                         (look == HistoryLook::modernChart ? "chart" : "plain") +
                                         (dark ? "-dark" : "-light") + ".png";
                EXPECT_TRUE(image.save(QString::fromStdString(file)));
            }
            // The sheet is closed and deleted in each round, before its parent window goes out of
            // scope.
            sheet->close();
            deliver();
        }
}

} // namespace
} // namespace ostrel
