// The monitor window's logic without a display: categories and search, the content and diagnostics
// state, the reading rows and bars, the window visibility and the shared count of rendering views.

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Monitor/MonitorCategory.hpp"
#include "Kaltro/Monitor/MonitorContentState.hpp"
#include "Kaltro/Monitor/MonitorWindowSize.hpp"
#include "Kaltro/Monitor/MonitorWindowVisibility.hpp"
#include "Kaltro/Monitor/ReadingRows.hpp"
#include "Tests/FanCore/TestSupport.hpp"
#include "Tests/Kaltro/App/ManualMainQueue.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel {
namespace {

using testing::at;
using testing::reading;

MenuTemperatureRow groupRow(std::string key, std::string section, SensorGroup group, std::optional<double> celsius = 50,
                            ReadingQuality quality = ReadingQuality::valid, std::string name = "") {
    // The key serves as row id and as sensor key, so it is copied into both places, while the
    // section and the name can be moved.
    return {key, std::move(section), reading(key, group, celsius, quality, std::move(name))};
}

std::vector<std::string> ids(const std::vector<MenuTemperatureRow>& rows) {
    std::vector<std::string> result;
    for (const auto& r : rows) result.push_back(r.id);
    return result;
}

TEST(MonitorCategory, RowsAreFiledBySectionFirstThenByGroup) {
    struct Case {
        std::string section;
        SensorGroup group;
        MonitorCategory expected;
    };
    // A known section decides alone, even against the group: "trackpad" with the cpu group is
    // still palm, and "airflow" is logic. The group counts just for sections that are not known,
    // such as "misc". "CPU" in capitals is one of these, and its group `other` leads to logic.
    const std::vector<Case> cases{
        {"cpu", SensorGroup::other, MonitorCategory::cpu},
        {"gpu", SensorGroup::cpu, MonitorCategory::gpu},
        {"battery", SensorGroup::other, MonitorCategory::battery},
        {"storage", SensorGroup::other, MonitorCategory::storage},
        {"trackpad", SensorGroup::cpu, MonitorCategory::palm},
        {"power", SensorGroup::other, MonitorCategory::power},
        {"thunderbolt", SensorGroup::other, MonitorCategory::thunderbolt},
        {"wireless", SensorGroup::other, MonitorCategory::wireless},
        {"airflow", SensorGroup::cpu, MonitorCategory::logic},
        {"CPU", SensorGroup::other, MonitorCategory::logic}, // sections compare exactly
        {"misc", SensorGroup::storage, MonitorCategory::storage},
        {"misc", SensorGroup::airflow, MonitorCategory::logic},
        {"misc", SensorGroup::power, MonitorCategory::power},
        {"misc", SensorGroup::gpu, MonitorCategory::gpu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(category(groupRow("K", c.section, c.group)), c.expected) << c.section << " " << int(c.group);

    EXPECT_EQ(allMonitorCategories().size(), 10u);
    EXPECT_EQ(allMonitorCategories().front(), MonitorCategory::all);
    // The raw values are readable names and not the names of the enumerators, so "cpu" finds
    // nothing.
    EXPECT_EQ(fromRawValue<MonitorCategory>("Hard Drive"), MonitorCategory::storage);
    EXPECT_EQ(fromRawValue<MonitorCategory>("cpu"), std::nullopt);
}

TEST(MonitorCategory, SearchMatchesNameDisplayNameOrKeyIgnoringCaseWithoutTrimming) {
    // The table is shared by all code that translates. It is emptied again at the end of the test
    // so that later tests see untranslated texts.
    setLocalizationTable({{"Pro die", "Kern"}});
    const std::vector<MenuTemperatureRow> all{
        groupRow("TC0P", "cpu", SensorGroup::cpu, 50, ReadingQuality::valid, "CPU proximity"),
        groupRow("TG0D", "gpu", SensorGroup::gpu, 50, ReadingQuality::valid, "GPU die"),
        groupRow("Tp01", "cpu", SensorGroup::cpu, 50, ReadingQuality::valid, "Pro die"),
        groupRow("NVMe:x", "storage", SensorGroup::storage, 50, ReadingQuality::valid, "SSD"),
    };
    struct Case {
        MonitorCategory category;
        std::string search;
        std::vector<std::string> expected;
    };
    // Category and search must both match, which is why "cpu" within the GPU category finds
    // nothing. The search does not look at the category: "cpu" misses Tp01 although that row is
    // filed there. A single blank is a real search and finds the three names that contain a space,
    // but not "SSD".
    const std::vector<Case> cases{
        {MonitorCategory::all, "", {"TC0P", "TG0D", "Tp01", "NVMe:x"}},
        {MonitorCategory::cpu, "", {"TC0P", "Tp01"}},
        {MonitorCategory::all, "cpu", {"TC0P"}},     // case ignored
        {MonitorCategory::all, "KERN", {"Tp01"}},    // only the translated name
        {MonitorCategory::all, "nvme:", {"NVMe:x"}}, // only the key
        {MonitorCategory::all, " ", {"TC0P", "TG0D", "Tp01"}},
        {MonitorCategory::gpu, "cpu", {}},
        {MonitorCategory::wireless, "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(rows(c.category, all, c.search)), c.expected) << "'" << c.search << "'";
    setLocalizationTable({});
}

TEST(ReadingRows, TemperatureColoursKeepCelsiusThresholdsInEveryUnit) {
    struct Case {
        double celsius;
        TemperatureUnit unit;
        std::string value;
        ReadingColor bar;
        ReadingColor number;
    };
    // The colours go by the Celsius value as read, not by the text: 89.9 shows as 90°C and is
    // still green. In Fahrenheit 95 °C reads 203, and comparing that number with the limits of 90
    // and 100 would wrongly give red.
    const std::vector<Case> cases{
        {89.9, TemperatureUnit::celsius, "90°C", ReadingColor::green, ReadingColor::primary},
        {90, TemperatureUnit::celsius, "90°C", ReadingColor::yellow, ReadingColor::orange},
        {100, TemperatureUnit::celsius, "100°C", ReadingColor::red, ReadingColor::red},
        {95, TemperatureUnit::fahrenheit, "203°F", ReadingColor::yellow, ReadingColor::orange},
    };
    for (const Case& c : cases) {
        // The third argument is the session's peak, the fourth says whether the sample is fresh,
        // and the fifth is the time from which the age of a held value is counted.
        const auto state =
            temperatureRowState("K", reading("K", SensorGroup::cpu, c.celsius), std::nullopt, true, at(0), c.unit);
        EXPECT_EQ(state.value, c.value);
        EXPECT_EQ(state.barColor, c.bar) << c.celsius;
        EXPECT_EQ(state.numberColor, c.number) << c.celsius;
    }
}

TEST(ReadingRows, StaleHeldAndBadReadingsShowNothingThatWasNotRead) {
    // Stale: "—", secondary, no fill, no clock, but the peak stays.
    auto stale = temperatureRowState("K", reading("K", SensorGroup::cpu, 70), 80, false, at(0), TemperatureUnit::celsius);
    EXPECT_EQ(stale.value, "—");
    EXPECT_EQ(stale.barColor, ReadingColor::secondary);
    EXPECT_EQ(stale.fraction, std::nullopt);
    EXPECT_EQ(stale.heldNotice, std::nullopt);
    ASSERT_TRUE(stale.peak);
    // The bar covers 0 to 110 °C, so a peak of 80 lies at 80 / 110, or about 73 percent. The peak
    // is a record of the session and survives a stale sample.
    EXPECT_DOUBLE_EQ(*stale.peak, 80 / 110.0);
    EXPECT_NE(stale.help.find("Highest this session: 80°C"), std::string::npos);

    // Held 4 s: value, clock and the notice first in the help; held 11 s: nothing.
    const SensorReading held = reading("K", SensorGroup::cpu, 70, ReadingQuality::cached);
    auto young = temperatureRowState("K", held, std::nullopt, true, at(4), TemperatureUnit::celsius);
    EXPECT_EQ(young.value, "70°C");
    ASSERT_TRUE(young.heldNotice);
    // rfind with position 0 can match at the very start alone, so this checks that the help begins
    // with the notice.
    EXPECT_EQ(young.help.rfind(*young.heldNotice + "\n", 0), 0u);
    auto old = temperatureRowState("K", held, std::nullopt, true, at(11), TemperatureUnit::celsius);
    EXPECT_EQ(old.value, "—");
    EXPECT_EQ(old.heldNotice, std::nullopt);

    // 5e6 is finite but no possible temperature, so testing for finite numbers is not enough. The
    // bad value is passed as the peak too, and it must not leak into the help text either.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 5e6}) {
        auto state =
            temperatureRowState("K", reading("K", SensorGroup::cpu, bad), bad, true, at(0), TemperatureUnit::celsius);
        EXPECT_EQ(state.value, "—");
        EXPECT_EQ(state.fraction, std::nullopt);
        EXPECT_EQ(state.barColor, ReadingColor::secondary);
        EXPECT_EQ(state.help.find("nan"), std::string::npos);
    }
    // A reading dated after the clock is still the reading of the sample.
    auto future = temperatureRowState("K", reading("K", SensorGroup::cpu, 40), std::nullopt, true, at(-1),
                                      TemperatureUnit::celsius);
    // The age is -1 s here, as after a clock set back, and a negative age must not hide the value.
    EXPECT_EQ(future.value, "40°C");
}

TEST(ReadingRows, BarGeometryClampsFillAndKeepsThePeakMarkInside) {
    const double w = 200;
    struct Case {
        std::optional<double> fraction;
        std::optional<double> peak;
        std::optional<double> fill;
        std::optional<double> mark;
    };
    // With a width of 200 a fraction of 121 / 110 fills the bar and stops at 200, and a negative
    // one gives 0. The mark stops at 198 so that it remains visible at the right end. A fraction
    // that is absent or not finite gives no fill or mark at all, which differs from a width of 0.
    const std::vector<Case> cases{
        {85 / 110.0, 95 / 110.0, 85 / 110.0 * w, 95 / 110.0 * w},
        {121 / 110.0, 110 / 110.0, w, w - 2},
        {-0.1, 0, 0, 0},
        {-0.1, -0.5, 0, 0},
        {std::nullopt, 130 / 110.0, std::nullopt, w - 2},
        {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto g = readingBarGeometry(w, c.fraction, c.peak);
        // Whether a value exists is compared first, because the numbers can be compared only when
        // both sides have one.
        EXPECT_EQ(g.fillWidth.has_value(), c.fill.has_value());
        if (g.fillWidth && c.fill) {
            EXPECT_NEAR(*g.fillWidth, *c.fill, 1e-9);
        }
        EXPECT_EQ(g.peakX.has_value(), c.mark.has_value());
        if (g.peakX && c.mark) {
            EXPECT_NEAR(*g.peakX, *c.mark, 1e-9);
        }
    }
}

TEST(ReadingRows, FanRowColoursTextsAndHelp) {
    struct Case {
        std::optional<double> actual;
        std::optional<double> maximum;
        ReadingColor color;
        std::string maxText;
    };
    // The limits are shares of the maximum and belong to the higher colour: 450 / 600 = 0.75 is
    // already yellow and 540 / 600 = 0.9 already red, while 449 stays green.
    const std::vector<Case> cases{
        {449, 600, ReadingColor::green, "600 RPM"},
        {450, 600, ReadingColor::yellow, "600 RPM"},
        {540, 600, ReadingColor::red, "600 RPM"},
        {540, std::nullopt, ReadingColor::secondary, "— RPM"},
        {540, 0, ReadingColor::secondary, "0 RPM"},
        {std::numeric_limits<double>::quiet_NaN(), 600, ReadingColor::secondary, "600 RPM"},
    };
    for (const Case& c : cases) {
        FanReading fan = testing::fan(0, c.actual);
        fan.maximumRPM = c.maximum;
        fan.targetRPM = 1200;
        fan.modeRaw = 1;
        const FanRowState state = fanRowState(fan, true, std::nullopt);
        EXPECT_EQ(state.barColor, c.color);
        EXPECT_EQ(state.maximum, c.maxText);
        EXPECT_EQ(state.minimum, "Min — RPM");
        // Without a maximum above zero there is nothing to divide by, so the bar must have no
        // fraction.
        if (!(c.maximum && *c.maximum > 0)) {
            EXPECT_EQ(state.fraction, std::nullopt);
        }
    }
    FanReading fan = testing::fan(1, std::numeric_limits<double>::quiet_NaN());
    fan.maximumRPM = 6000;
    fan.targetRPM = 1200;
    fan.modeRaw = 1;
    // The third argument is the minimum fan speed. The help gives it beside the fan's own range
    // and does not use it as the lower end, so the range still starts at 0.
    const FanRowState fresh = fanRowState(fan, true, 1000);
    EXPECT_EQ(fresh.speed, "— RPM");
    EXPECT_EQ(fresh.help, "Manual control · target: 1200 RPM\nSpeed range: 0–6000 RPM; minimum fan speed: 1000 RPM");
    // The target belongs to the live sample and turns into a dash when that is stale. The mode,
    // the range and the minimum stay.
    EXPECT_EQ(fanRowState(fan, false, 1000).help,
              "Manual control · target: — RPM\nSpeed range: 0–6000 RPM; minimum fan speed: 1000 RPM");
}

// Plain inputs for the content state.
MonitorContentInput input(bool fresh, std::vector<MenuTemperatureRow> rows = {}, std::vector<FanReading> fans = {}) {
    MonitorContentInput in;
    in.snapshot = testing::snapshotAt(at(0), {}, std::move(fans));
    // Copies the sensors into the snapshot before the rows are moved away below; in the other
    // order this loop would find nothing. Rows and snapshot have to agree, because the content
    // state is given both.
    for (const auto& r : rows) in.snapshot.sensors.push_back(r.sensor);
    in.menuRows = std::move(rows);
    in.fresh = fresh;
    in.fanControlStatus = "Fan control ready";
    return in;
}

// Gives "?" for an unknown label, a text that no test expects, so a missing line fails the
// comparison.
std::string line(const DiagnosticsState& state, const std::string& label) {
    for (const auto& l : state.lines)
        if (l.label == label) return l.value;
    return "?";
}
// The state has three values: true, false and nullopt for a line that merely informs. An unknown
// label gives false, so the tests also check the text of a line whose mark they expect to be
// false.
std::optional<bool> mark(const DiagnosticsState& state, const std::string& label) {
    for (const auto& l : state.lines)
        if (l.label == label) return l.state;
    return false;
}

TEST(MonitorContentState, SummaryLinesFreshStalePausedAndFahrenheit) {
    // The average of 60 and 80 is 70 °C, and in Fahrenheit 70 × 1.8 + 32 = 158.
    auto in = input(true, {groupRow("TC0P", "cpu", SensorGroup::cpu, 60), groupRow("TG0D", "gpu", SensorGroup::gpu, 80)});
    auto state = monitorContentState(in, at(0.5));
    EXPECT_EQ(state.averageLine, "Average Computer:  70°C");
    EXPECT_EQ(state.cpuLine, "CPU:  60°C");
    EXPECT_EQ(state.pauseTitle, "Pause Readings");
    in.unit = TemperatureUnit::fahrenheit;
    EXPECT_EQ(monitorContentState(in, at(0.5)).averageLine, "Average Computer:  158°F");

    in.fresh = false;
    // The sample is now both stale and paused, and the pause has to win in the "Readings" line.
    // Once monitoring is on again, the same stale sample reads as unavailable.
    in.monitoring = false;
    state = monitorContentState(in, at(0.5));
    EXPECT_EQ(state.averageLine, "Average Computer:  —");
    EXPECT_EQ(state.cpuLine, "CPU:  —");
    EXPECT_EQ(state.pauseTitle, "Resume Readings");
    EXPECT_EQ(line(state.diagnostics, "Readings"), "Paused");
    in.monitoring = true;
    EXPECT_EQ(line(monitorContentState(in, at(0.5)).diagnostics, "Readings"), "Unavailable or stale");
}

TEST(MonitorContentState, EmptyTextsFollowTheSearch) {
    auto in = input(true, {groupRow("TC0P", "cpu", SensorGroup::cpu)});
    // The one row belongs to the CPU, so the GPU category is empty without a search, and the text
    // then suggests a rescan instead of blaming the search.
    in.category = MonitorCategory::gpu;
    EXPECT_EQ(monitorContentState(in, at(0)).emptyText, "No temperature readings. Use Rescan Sensors to check again.");
    in.category = MonitorCategory::all;
    // Blanks are not trimmed, so two of them count as a search and lead to the other text.
    in.search = "  ";
    EXPECT_EQ(monitorContentState(in, at(0)).emptyText, "No sensors match your search.");
    in.search = "tc0";
    const auto state = monitorContentState(in, at(0));
    EXPECT_EQ(state.emptyText, std::nullopt);
    ASSERT_EQ(state.rows.size(), 1u);
    // The first entry of the sidebar is the category `all`, chosen a few lines above.
    EXPECT_TRUE(state.sidebar[0].selected);
}

TEST(MonitorContentState, DiagnosticsCountsAgesAndStates) {
    // Twelve rows: ten with a value, two of those held; two without.
    std::vector<MenuTemperatureRow> rows;
    // Rows 0 and 1 are cached, 2 to 9 are valid, and 10 and 11 have no value. Held readings count
    // among the available ones, which gives 10 of 12 with 2 held.
    for (int i = 0; i < 12; ++i)
        rows.push_back(groupRow("T" + std::to_string(i), "cpu", SensorGroup::cpu,
                                i < 10 ? std::optional(50.0) : std::nullopt,
                                i < 2    ? ReadingQuality::cached
                                : i < 10 ? ReadingQuality::valid
                                         : ReadingQuality::unavailable));
    auto in = input(true, rows, {testing::fan(0, 1200), testing::fan(1, std::nullopt)});
    auto d = diagnosticsState(in, at(7.9));
    // The age is cut off and not rounded, so 7.9 s reads as 7.
    EXPECT_EQ(line(d, "Readings"), "Live · updated 7 s ago");
    EXPECT_EQ(line(d, "Temperature Sensors"), "10 of 12 readings available · 2 held");
    EXPECT_EQ(mark(d, "Temperature Sensors"), false);
    EXPECT_EQ(line(d, "Fans"), "1 of 2 RPM readings available");
    // The marks follow different rules: one fan with a speed out of two is enough here, while 10
    // of 12 temperatures, two of them held, are not.
    EXPECT_EQ(mark(d, "Fans"), true);
    EXPECT_EQ(mark(d, "Fan Control"), std::nullopt);
    in.fanControlReady = true;
    EXPECT_EQ(mark(diagnosticsState(in, at(-0.7)), "Fan Control"), true);
    // A clock 0.7 s behind the sample must read as 0 s and never as a negative age.
    EXPECT_EQ(line(diagnosticsState(in, at(-0.7)), "Readings"), "Live · updated 0 s ago");

    // No rows while fresh is not success.
    auto none = input(true);
    d = diagnosticsState(none, at(0));
    EXPECT_EQ(line(d, "Temperature Sensors"), "0 of 0 readings available");
    EXPECT_EQ(mark(d, "Temperature Sensors"), false);
    EXPECT_EQ(line(d, "Fans"), "0 of 0 RPM readings available");
    EXPECT_EQ(mark(d, "Fans"), false);
    EXPECT_EQ(fanSectionState(none).message, "Fan readings unavailable");

    // A fanless Mac: informational whatever the freshness, presets passive.
    none.snapshot.fanCountReported = 0;
    // A reported count of 0 is a fact about the machine, unlike an absent count, which above led
    // to "unavailable". It therefore holds for stale samples as well.
    for (bool fresh : {true, false}) {
        none.fresh = fresh;
        d = diagnosticsState(none, at(0));
        EXPECT_EQ(line(d, "Fans"), "Fanless Mac · passive cooling");
        EXPECT_EQ(mark(d, "Fans"), std::nullopt);
        EXPECT_TRUE(fanSectionState(none).passive);
        EXPECT_EQ(fanSectionState(none).message, "Fanless Mac · passive cooling");
    }
    none.fresh = false;
    EXPECT_EQ(line(diagnosticsState(none, at(0)), "Temperature Sensors"), "Current temperatures unavailable");
}

TEST(MonitorContentState, BatteryGroupOnlyWithGaugeReadings) {
    auto in = input(true);
    EXPECT_EQ(diagnosticsState(in, at(0)).battery, std::nullopt);
    // The title counts all three sensors, including B2, which has no value; B2 keeps its line with
    // a dash and a hint in the help.
    in.diagnosticSensors = {reading("B1", SensorGroup::battery, 30),
                            reading("B2", SensorGroup::battery, std::nullopt, ReadingQuality::unavailable),
                            reading("B3", SensorGroup::battery, 31)};
    // Decides whether the group starts expanded.
    in.showBatteryDiagnostics = true;
    auto group = diagnosticsState(in, at(0)).battery;
    ASSERT_TRUE(group);
    EXPECT_EQ(group->title, "Additional battery readings (3)");
    EXPECT_TRUE(group->expanded);
    ASSERT_EQ(group->lines.size(), 3u);
    EXPECT_EQ(group->lines[0].value, "30°C");
    EXPECT_EQ(group->lines[1].value, "—");
    EXPECT_EQ(group->lines[1].help, "No current reading. Use Rescan Sensors to check again.");
    in.fresh = false;
    // A stale sample keeps the group and its lines and hides the values alone.
    EXPECT_EQ(diagnosticsState(in, at(0)).battery->lines[0].value, "—");
}

TEST(MonitorContentState, ColoursOfBothSchemes) {
    EXPECT_EQ(monitorContentColors(ColorScheme::dark).header, (Rgba{0.25, 0.25, 0.25, 1}));
    EXPECT_EQ(monitorContentColors(ColorScheme::light).header, (Rgba{0.88, 0.88, 0.88, 1}));
    EXPECT_EQ(monitorContentColors(ColorScheme::dark).background, (Rgba{0.12, 0.135, 0.165, 1}));
    // The three states of a diagnostics line each have their own symbol, and nullopt is
    // information, not failure.
    EXPECT_EQ(diagnosticSymbol(true), "checkmark.circle.fill");
    EXPECT_EQ(diagnosticSymbol(false), "minus.circle.fill");
    EXPECT_EQ(diagnosticSymbol(std::nullopt), "info.circle.fill");
}

// A window the test controls.
struct FakeWindow {
    bool visible = true;
    bool minimized = false;
    int registrations = 0;
    int live = 0;
    // The callback handed over by the last observe call. It is empty until a probe has been
    // attached.
    std::function<void()> changed;

    MonitorWindowProbe probe() {
        MonitorWindowProbe p;
        // The address identifies the window, so two probes of one window count as the same. All
        // the lambdas below keep this pointer too, which means the window must outlive whatever
        // holds the probe.
        p.identity = this;
        p.isVisible = [this] { return visible; };
        p.isMinimized = [this] { return minimized; };
        p.observe = [this](std::function<void()> c) -> std::shared_ptr<void> {
            ++registrations;
            ++live;
            changed = std::move(c);
            // The pointer is null on purpose. A shared_ptr made with a deleter runs it even for
            // null once the last owner lets go, so `live` falls exactly when the registration is
            // dropped.
            return std::shared_ptr<void>(nullptr, [this](void*) { --live; });
        };
        return p;
    }
};

TEST(MonitorWindowSize, ANewWindowFitsItsScreenDownToItsMinimumAndStaysReachable) {
    // A title bar of 28 and a menu bar of 22 inside the window; borders of 1 on each side.
    const QSize chrome{2, 51};
    struct Case {
        const char* name;
        QRect available;
        QRect frame;
    };
    // The default content of 1148 × 980 makes a frame of 1150 × 1031 with the chrome. In the first
    // case it is centred at x = (1440 - 1150) / 2 = 145 and y = 25 + (1175 - 1031) / 2 = 97. The
    // minimum of 850 × 620 makes 852 × 671; where the screen is smaller than that, the frame
    // starts at its top left corner and runs over the far edges, which keeps the title bar within
    // reach.
    const Case cases[] = {
        {"room for the default: centred", {0, 25, 1440, 1175}, {145, 97, 1150, 1031}},
        {"1280 × 800: as high as the screen", {0, 0, 1280, 800}, {65, 0, 1150, 800}},
        {"a panel at the top", {0, 32, 1280, 768}, {65, 32, 1150, 768}},
        {"narrower than the default", {0, 0, 1024, 768}, {0, 0, 1024, 768}},
        {"1024 × 640: the minimum's height from the top", {0, 0, 1024, 640}, {0, 0, 1024, 671}},
        {"smaller than the minimum: from the top left", {100, 30, 800, 600}, {100, 30, 852, 671}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect frame = MonitorWindowSize::frame(c.available, chrome);
        EXPECT_EQ(frame, c.frame);
        // Without the chrome the content must lie between the minimum and the default size in both
        // directions, whatever the screen.
        const QSize content = frame.size() - chrome;
        EXPECT_GE(content.width(), 850);
        EXPECT_GE(content.height(), 620);
        EXPECT_LE(content.width(), 1148);
        EXPECT_LE(content.height(), 980);
    }
}

TEST(MonitorWindowVisibility, EvaluatesOncePerTurnAndPublishesOnlyChanges) {
    // Posted work waits until turn() is called, so the test decides when an evaluation may happen.
    testing::ManualMainQueue queue;
    bool hidden = false;
    MonitorWindowVisibility visibility([&] { return hidden; });
    std::vector<bool> published;
    visibility.observe([&](bool value) { published.push_back(value); });

    // Detaching with nothing watched does nothing at all.
    visibility.attach({});
    queue.turn();
    // Nothing was attached before, so detaching must not even schedule an evaluation.
    EXPECT_EQ(visibility.evaluations(), 0);

    // Declared after the visibility object and so destroyed before it. The detach at the end of
    // the test releases the registration while the window still exists.
    FakeWindow window;
    visibility.attach(window.probe());
    visibility.attach(window.probe()); // the same window registers nothing
    EXPECT_EQ(window.registrations, 1);
    for (int i = 0; i < 8; ++i) window.changed();
    queue.turn();
    // The attach and the eight changes all fall into one turn and are folded into a single
    // evaluation.
    EXPECT_EQ(visibility.evaluations(), 1);
    EXPECT_EQ(published, std::vector<bool>{true});

    struct Case {
        bool visible, minimized, appHidden, expected;
    };
    // The first three cases each fail for one reason: minimized, application hidden, window not
    // visible. The last has to be the visible one, because the check after the loop starts from
    // true.
    for (const Case& c : std::vector<Case>{{true, true, false, false},
                                           {true, false, true, false},
                                           {false, false, false, false},
                                           {true, false, false, true}}) {
        window.visible = c.visible;
        window.minimized = c.minimized;
        hidden = c.appHidden;
        window.changed();
        queue.turn();
        EXPECT_EQ(visibility.rendersContent(), c.expected);
    }
    // A covered window only causes an evaluation; the answer stays and nothing is published.
    const auto count = published.size();
    // No flag has changed since the last evaluation, so the answer is the same and the observer
    // hears nothing.
    window.changed();
    queue.turn();
    EXPECT_TRUE(visibility.rendersContent());
    EXPECT_EQ(published.size(), count);

    // Leaving the window drops its registration and gives false.
    visibility.attach({});
    queue.turn();
    EXPECT_EQ(window.live, 0);
    EXPECT_FALSE(visibility.rendersContent());
}

// Adds nothing of its own; it provides make(), which creates the store for the second half of the
// test.
struct MonitorRenderingViewsTest : testing::StoreFixture {};

TEST_F(MonitorRenderingViewsTest, SamplingFollowsTheCountOfRenderingViewsNotTheLastEvent) {
    std::vector<bool> switched;
    // The callback fires when the count leaves 0 and when it returns there, not for steps in
    // between. The count runs 1, 2, 1, 0 and stays at 0 for the surplus call.
    RenderingCount count([&](bool on) { switched.push_back(on); });
    // Two windows render; the duplicate goes away while the tracked one stays on screen.
    count.began();
    count.began();
    count.ended();
    EXPECT_EQ(switched, std::vector<bool>{true});
    count.ended();
    count.ended(); // one too many changes nothing
    EXPECT_EQ(switched, (std::vector<bool>{true, false}));
    // The count must not go below zero, or the next view to appear would bring it merely back to 0
    // and sampling would stay off.
    EXPECT_EQ(count.count(), 0);

    MonitorStore& monitor = make();
    // Here the count is found through the store passed to each call, so views that share a store
    // share one count without knowing each other.
    MonitorRenderingViews::began(monitor);
    MonitorRenderingViews::began(monitor);
    MonitorRenderingViews::ended(monitor);
    EXPECT_EQ(MonitorRenderingViews::count(monitor), 1);
    MonitorRenderingViews::ended(monitor);
    EXPECT_EQ(MonitorRenderingViews::count(monitor), 0);
}

} // namespace
} // namespace ostrel
