/*
 * Renders the preset row and the notice widgets offscreen and checks their geometry, colours,
 * texts and enabled states against the state of the fan control service. Each test first brings
 * the service into a state through fake daemon replies, then builds widgets on it and reads them
 * either through their accessors or from the pixels of a grabbed image. Widgets follow service
 * changes one event loop turn later, so events must be processed between a change and its check.
 * The application object has to exist before the first widget.
 */
#include "FanControlFixture.hpp"

#include "Kaltro/FanControlUI/FanControlWidgets.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>

namespace ostrel::testing {
namespace {

// Created on first use and then shared by the whole process, as Qt allows one application object
// at a time. It is never deleted.
QApplication& application() {
    // QApplication keeps a reference to argc and uses argv for its whole life, so these must be
    // static and not locals.
    static int argc = 1;
    static char name[] = "KaltroFanControlUITests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Qt reads the platform name while the application is constructed; set later, it would
        // have no effect.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* created = new QApplication(argc, argv);
        // A fixed family and pixel size keep text widths the same from one desktop setting to
        // another.
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        QApplication::setFont(font);
        return created;
    }();
    return *app;
}

struct WidgetFixture : FanControlFixture {
    // Runs after the base and any members are built, so a widget must not become a member of this
    // fixture.
    WidgetFixture() { application(); }

    static QImage image(QWidget& widget) { return widget.grab().toImage(); }
    // A pixel near the top edge of a preset, clear of its title.
    static QColor backgroundOf(FanPresetButtons& row, FanControlPreset preset, const QImage& shot) {
        // The position comes from the live button, so the image must be a grab of this same row in
        // its current layout.
        const QAbstractButton* button = row.button(preset);
        return shot.pixelColor(button->x() + button->width() / 2, 2);
    }
};

TEST_F(WidgetFixture, TheMenuAndWindowRowsHaveTheirSizes) {
    readyService();
    // The flags are menu style, then passive.
    FanPresetButtons menu(*service, true, false, ColorScheme::light);
    FanPresetButtons window(*service, false, false, ColorScheme::light);
    image(menu); // lays the row out
    EXPECT_EQ(menu.size(), QSize(299, 20));
    EXPECT_EQ(menu.separators().size(), 5u);
    EXPECT_EQ(menu.separators().front()->size(), QSize(1, 11));
    // System is 72 wide and starts at 0, so the first separator sits at 72 and quarter starts one
    // pixel later at 73.
    EXPECT_EQ(menu.separators().front()->x(), 72) << "a separator before System";
    EXPECT_EQ(menu.button(FanControlPreset::quarter)->x(), 73);
    EXPECT_EQ(window.size(), QSize(286, 24));
    EXPECT_TRUE(window.separators().empty());
    EXPECT_EQ(menu.button(FanControlPreset::system)->width(), 72);
    EXPECT_EQ(window.button(FanControlPreset::system)->width(), 64);
    // Ties the literal 299 to the layout constant, which is therefore 291; changing one without
    // the other fails here.
    EXPECT_EQ(menu.width(), FanControlPresetLayout::menuWidth + 8);

    for (FanControlPreset preset : allCases<FanControlPreset>()) {
        EXPECT_EQ(menu.button(preset)->toolTip().toStdString(), help(preset));
        EXPECT_EQ(menu.button(preset)->text().toStdString(), rawValue(preset));
        EXPECT_EQ(menu.button(preset)->accessibleName().toStdString(), rawValue(preset));
    }
}

// Two separate causes disable the presets: the passive flag and a service that is not ready.
// Neither may clear the mark on the current selection.
TEST_F(WidgetFixture, PassiveAndNotReadyLeaveOnlySystemButKeepTheHighlight) {
    readyService(FanPolicy::fixed(50, 5));
    FanPresetButtons row(*service, false, true, ColorScheme::light);
    for (FanControlPreset preset : allCases<FanControlPreset>())
        EXPECT_EQ(row.button(preset)->isEnabled(), preset == FanControlPreset::system) << rawValue(preset);

    // Lifting the passive flag first leaves the lost connection as the only reason for half to be
    // disabled.
    row.setPassive(false);
    service->failed("connection lost");
    QApplication::processEvents(); // the row redraws a turn after the change
    EXPECT_FALSE(row.button(FanControlPreset::half)->isEnabled());
    EXPECT_TRUE(row.button(FanControlPreset::half)->isChecked());
    const QImage shot = image(row);
    EXPECT_EQ(backgroundOf(row, FanControlPreset::half, shot), QColor(0, 122, 255))
        << "a disabled preset lost its highlight";
}

// Half is selected and maximum is not, so one image gives both the highlight and the bare row
// behind it.
TEST_F(WidgetFixture, ColoursFollowTheSchemeInTheGrabbedImage) {
    readyService(FanPolicy::fixed(50, 5));
    struct Probe {
        ColorScheme scheme;
        bool menu;
    };
    for (Probe probe : {Probe{ColorScheme::light, true}, Probe{ColorScheme::dark, true}, Probe{ColorScheme::light, false},
                        Probe{ColorScheme::dark, false}}) {
        SCOPED_TRACE(std::string(probe.menu ? "menu " : "window ") +
                     (probe.scheme == ColorScheme::dark ? "dark" : "light"));
        FanPresetButtons row(*service, probe.menu, false, probe.scheme);
        const QImage shot = image(row);
        const QColor selected = backgroundOf(row, FanControlPreset::half, shot);
        const QColor plain = backgroundOf(row, FanControlPreset::maximum, shot);
        if (!probe.menu) {
            // The window highlight is opaque, so it can be compared exactly; the menu tint depends
            // on what lies below it.
            EXPECT_EQ(selected, probe.scheme == ColorScheme::dark ? QColor(10, 132, 255) : QColor(0, 122, 255));
            continue;
        }
        // The primary colour at 0.17 over the row: darker in light, lighter in dark.
        const double share = 0.85 * 0.17;
        // The share comes to 0.1445. In light, a row value of 200 should drop to about 171; in
        // dark, a value of 40 should rise to about 71. The tolerance of 3 leaves room for rounding
        // in the blend.
        const double target = probe.scheme == ColorScheme::dark ? 255 : 0;
        const double expected = plain.red() + (target - plain.red()) * share;
        EXPECT_NEAR(selected.red(), expected, 3.0);
        EXPECT_NEAR(selected.blue(), plain.blue() + (target - plain.blue()) * share, 3.0);
    }
}

TEST_F(WidgetFixture, TheWindowTitleTurnsWhiteOnlyWhenSelected) {
    readyService(FanPolicy::fixed(50, 5));
    FanPresetButtons row(*service, false, false, ColorScheme::light);
    const QImage shot = image(row);
    // The lightest and darkest grey inside a preset, clear of its rounded edge.
    auto greys = [&](FanControlPreset preset) {
        const QAbstractButton* button = row.button(preset);
        // Starts inverted, so the first pixel sets both ends.
        std::pair<int, int> range{255, 0};
        // Skipping 4 pixels on each side keeps the corners and the row behind them out of the
        // range.
        for (int y = 4; y < button->height() - 4; ++y)
            for (int x = button->x() + 4; x < button->x() + button->width() - 4; ++x) {
                range.first = std::min(range.first, qGray(shot.pixel(x, y)));
                range.second = std::max(range.second, qGray(shot.pixel(x, y)));
            }
        return range;
    };
    // The blue (0, 122, 255) has a qGray of only 100, so a value above 240 can come only from the
    // title.
    EXPECT_GT(greys(FanControlPreset::half).second, 240) << "white title on blue";
    EXPECT_LT(greys(FanControlPreset::maximum).first, 160) << "secondary title on the row";
}

// The compact line and the banner watch the same service. A command error belongs to the banner,
// which is collapsed to zero height until there is one, while the line keeps its 16 pixels
// throughout.
TEST_F(WidgetFixture, ACommandErrorMovesFromTheLineToTheBanner) {
    readyService(FanPolicy::fixed(50, 5));
    FanControlNotice line(*service, false, ColorScheme::light);
    FanControlNotice banner(*service, true, ColorScheme::light);
    line.resize(200, line.height());
    EXPECT_EQ(line.height(), 16);
    EXPECT_FALSE(banner.model().text);
    EXPECT_EQ(banner.maximumHeight(), 0);

    OstrelSettings settings;
    settings.adapterRules.clear();
    // Empty rules make the next choice fail in the client itself, so no daemon reply is needed to
    // produce the error.
    settle(settings);
    service->select(FanControlPreset::automaticMaximum, true); // no rules: a command error
    // Lets both notices take up the change before they are read.
    QApplication::processEvents();
    EXPECT_EQ(line.height(), 16);
    EXPECT_FALSE(line.findChild<QLabel*>("fan-command-notice")->isVisible() && line.model().text);
    auto* error = banner.findChild<QLabel*>("fan-command-notice");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text().toStdString(), "Add Ostrel rules in Settings \xE2\x86\x92 Fan first.");
    EXPECT_EQ(banner.disclosure()->text(), "Show details");
    banner.disclosure()->click();
    EXPECT_EQ(banner.disclosure()->text(), "Hide details");
    // This error has no further detail, so the opened section repeats the message.
    EXPECT_EQ(banner.findChild<QLabel*>("fan-command-detail")->text(), error->text());
}

TEST_F(WidgetFixture, TheCompactLineCutsALongNoticeAndKeepsItWholeInTheTooltip) {
    FanHelperStatus status = daemonStatus(FanPolicy::fixed(50, 5));
    // A named external controller is what gives the service a control notice; the check below
    // dereferences it, so it must be set.
    status.externalController = "A fan program with a rather long name indeed";
    make().start();
    answer("status", status);
    FanControlNotice line(*service, false, ColorScheme::light);
    // 120 pixels are too few for this notice at the 12 pixel font, so the tooltip has to carry the
    // full text.
    line.resize(120, 16);
    auto* label = line.findChild<QLabel*>("fan-command-notice");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->toolTip().toStdString(), *service->controlNotice());
    EXPECT_EQ(line.model().textStyle.color, FanControlColors::orange(ColorScheme::light));
}

} // namespace
} // namespace ostrel::testing
