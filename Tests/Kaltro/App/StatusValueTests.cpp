/*
 * Checks the value logic behind a status display: picking a temperature or fan speed by a string
 * key, listing the sources a menu can offer, holding the last usable value, and turning its age
 * into an alert phase. Small helpers build the sensor rows and fans, and several tests are tables
 * run through one loop that prints the key or age of a failing case. Time is passed in as plain
 * numbers, so nothing waits. StatusDisplayValue keeps state between calls, so the order of lines
 * in its tests matters.
 */
#include "Kaltro/Core/FanStatusImage.hpp"
#include "Kaltro/Core/StatusDisplayValue.hpp"
#include "Kaltro/Core/StatusSelection.hpp"
#include "Tests/FanCore/TestSupport.hpp"

#include "FanCore/IndependentProviders.hpp"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel {
namespace {

using testing::at;
using testing::reading;

// The braces evaluate from left to right, so the key is read before the sensor is moved from.
// Swapping the order of the members would break that.
MenuTemperatureRow rowOf(SensorReading sensor) { return {sensor.key, "section", std::move(sensor)}; }

// A sensor the catalog does not know: the default name makes it unmapped.
SensorReading unmapped(std::string key, double celsius) {
    // The key is used twice in one call, and the arguments have no fixed order of evaluation.
    // Moving it into the first argument could empty it before the name is built.
    return reading(key, SensorGroup::cpu, celsius, ReadingQuality::valid,
                   "\xD0\x94\xD0\xB0\xD1\x82\xD1\x87\xD0\xB8\xD0\xBA " + key);
}

// An empty rpm stands for a fan without a speed reading, which is different from 0, a fan that
// stands still.
FanReading fan(int id, std::optional<double> rpm) {
    FanReading f;
    f.id = id;
    f.actualRPM = rpm;
    return f;
}

// A row counts towards an aggregate if its quality is valid, its value is finite and the catalog
// maps it to the group. A "sensor:" key skips the mapping rule but not the quality rule.
TEST(StatusSelection, SummaryTakesOnlyValidReadingsOfTheSelectedGroup) {
    // Only TC0P is left for the CPU: 99 is cached, 120 is unmapped and 90 is experimental. So
    // highest and average are both 71.5, while "highest" also sees the GPU and gives 80. The
    // experimental key gives 90 and not 120, so being unmapped does not make a sensor
    // experimental.
    const std::vector<MenuTemperatureRow> mixed{
        rowOf(reading("TC0P", SensorGroup::cpu, 71.5)),
        rowOf(reading("TG0P", SensorGroup::gpu, 80)),
        rowOf(reading("TC1C", SensorGroup::cpu, 99, ReadingQuality::cached)),
        rowOf(unmapped("TX9Z", 120)),
        rowOf(reading("TCMz", SensorGroup::cpu, 90)), // experimental, so unmapped
    };
    // The average of 50 needs all three groups: (40 + 50 + 60) / 3. Without the battery it would
    // be 45.
    const std::vector<MenuTemperatureRow> computer{
        rowOf(reading("TC0P", SensorGroup::cpu, 40)),
        rowOf(reading("TG0P", SensorGroup::gpu, 50)),
        rowOf(reading("TB0T", SensorGroup::battery, 60)),
    };
    // Three rows drop out by their quality and the last one because infinity is not a finite
    // value. The result has to be no value, just as for an empty list.
    const std::vector<MenuTemperatureRow> noValid{
        rowOf(reading("TC0P", SensorGroup::cpu, 70, ReadingQuality::cached)),
        rowOf(reading("TC1P", SensorGroup::cpu, 70, ReadingQuality::unavailable)),
        rowOf(reading("TC2P", SensorGroup::cpu, 70, ReadingQuality::invalid)),
        rowOf(reading("TC3P", SensorGroup::cpu, std::numeric_limits<double>::infinity())),
    };
    const struct {
        const char* key;
        // Held by reference. The case written with {} binds to a temporary, which lives as long as
        // the table only because this is aggregate initialisation; a constructor would leave it
        // dangling.
        const std::vector<MenuTemperatureRow>& rows;
        std::optional<double> value;
    } cases[] = {
        {"highestCPU", mixed, 71.5},
        {"highest", mixed, 80},
        {"averageCPU", mixed, 71.5},
        {"highestGPU", mixed, 80},
        {"averageComputer", computer, 50},
        {"highestExperimental", mixed, 90},
        {"sensor:TX9Z", mixed, 120},          // unmapped, but selectable by itself
        {"sensor:TC1C", mixed, std::nullopt}, // held readings never count
        {"sensor:", mixed, std::nullopt},
        {"average", mixed, std::nullopt}, // a fan-speed key
        {"highestCPUGPU", mixed, std::nullopt},
        {"highestCPU", {}, std::nullopt},
        {"highestCPU", noValid, std::nullopt},
        {"highestGPU", computer, 50},
        {"averageGPU", noValid, std::nullopt},
    };
    for (const auto& c : cases) {
        // The whole Summary is compared, so its second member must be false in every case,
        // including those without a value.
        EXPECT_EQ(StatusSelection::summary(c.key, c.rows, at(1)), (StatusSelection::Summary{c.value, false})) << c.key;
    }
}

TEST(StatusSelection, RpmByFanOrAggregate) {
    // Fans 2, 3 and 4 have no speed, a negative one and NaN. They are left out of both the sum and
    // the count: (1200 + 1800) / 2 = 1500, where dividing by all five would give 600.
    const std::vector<FanReading> fans{fan(0, 1200), fan(1, 1800), fan(2, std::nullopt), fan(3, -1),
                                       fan(4, std::numeric_limits<double>::quiet_NaN())};
    // Everything after "fan:" has to be one number that fits: "+1" is read as 1, while an empty
    // rest, trailing letters or too many digits give nothing.
    const struct {
        const char* key;
        std::optional<double> rpm;
    } cases[] = {
        {"fan:1", 1800},
        {"fan:0", 1200},
        {"fan:+1", 1800},
        {"fan:2", std::nullopt},
        {"fan:3", std::nullopt},
        {"fan:4", std::nullopt},
        {"fan:9", std::nullopt},
        {"fan:", std::nullopt},
        {"fan:one", std::nullopt},
        {"fan:1x", std::nullopt},
        {"fan:99999999999999999999", std::nullopt},
        {"average", 1500},
        {"highest", 1800},
        {"highestCPU", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusSelection::rpm(c.key, fans), c.rpm) << c.key;
    EXPECT_EQ(StatusSelection::rpm("average", {fan(0, 0), fan(1, 1000)}), 500) << "a stopped fan counts";
    // With no usable fan the result is empty; the -1 must not come through as a maximum.
    EXPECT_EQ(StatusSelection::rpm("highest", {fan(0, -1)}), std::nullopt);
}

// TH0x stands before TH0a, yet the SSD choice is TH0a, so the position in the list does not
// decide. Of the three battery rows only TB0T is offered.
struct SourceChoices : ::testing::Test {
    std::vector<MenuTemperatureRow> rows{
        rowOf(reading("TC0P", SensorGroup::cpu, 60)),
        rowOf(reading(BatteryTemperature::key, SensorGroup::battery, 31)),
        rowOf(reading("TB0T", SensorGroup::battery, 30)),
        rowOf(reading("HID:gas gauge battery", SensorGroup::battery, 32)),
        rowOf(reading("TH0x", SensorGroup::storage, 40)),
        rowOf(reading("TH0a", SensorGroup::storage, 41)),
        rowOf(reading("TCMz", SensorGroup::cpu, 70)),
    };

    std::vector<std::string> ids(const std::vector<StatusSelection::Choice>& choices) {
        std::vector<std::string> out;
        for (const auto& choice : choices) out.push_back(choice.id);
        return out;
    }
};

// An aggregate needs a value to be offered: there is no GPU row here, so no GPU entry appears.
TEST_F(SourceChoices, OfferAggregatesWithValuesThenBatterySsdAndExperimental) {
    const auto choices = StatusSelection::menuTemperatureSources(rows, std::nullopt, true, at(1));
    EXPECT_EQ(choices, (std::vector<StatusSelection::Choice>{
                           {"highestCPU", "Highest CPU"},
                           {"averageCPU", "Average CPU"},
                           {"sensor:TB0T", "Battery"},
                           {"sensor:TH0a", "SSD"},
                           {"highestExperimental", "Experimental \xC2\xB7 TCMz / TCDX / Tp0A"},
                       }));
    // The battery gauge repeats the battery's temperature and is never offered.
    const std::vector<MenuTemperatureRow> gaugeOnly{rowOf(reading("HID:gas gauge battery", SensorGroup::battery, 32))};
    EXPECT_TRUE(StatusSelection::menuTemperatureSources(gaugeOnly, std::nullopt, true, at(1)).empty());
    const auto noExperimental = StatusSelection::menuTemperatureSources(rows, std::nullopt, false, at(1));
    EXPECT_EQ(ids(noExperimental), (std::vector<std::string>{"highestCPU", "averageCPU", "sensor:TB0T", "sensor:TH0a"}));
}

// The label of a kept key depends on whether it still has a value. TC0P reads 60 and is plainly
// saved; TX0Z and the GPU aggregate have none and are marked unavailable. "average" belongs to fan
// speeds and adds nothing.
TEST_F(SourceChoices, AStoredKeyNoLongerOfferedIsKeptLast) {
    rows.push_back(rowOf(reading("TX0Z", SensorGroup::other, 50, ReadingQuality::unavailable)));
    const struct {
        std::optional<std::string> selected;
        bool experimental;
        std::optional<StatusSelection::Choice> last; // nothing: no entry is added
    } cases[] = {
        {"sensor:TX0Z", true, StatusSelection::Choice{"sensor:TX0Z", "Saved sensor (unavailable)"}},
        {"sensor:TC0P", true, StatusSelection::Choice{"sensor:TC0P", "Saved sensor"}},
        {"averageComputer", true, StatusSelection::Choice{"averageComputer", "Average Computer (saved)"}},
        {"highestGPU", true, StatusSelection::Choice{"highestGPU", "Highest GPU (unavailable)"}},
        {"highestExperimental", false,
         StatusSelection::Choice{"highestExperimental", "Experimental \xC2\xB7 TCMz / TCDX / Tp0A (saved)"}},
        {"sensor:TB0T", true, std::nullopt}, // already offered: not repeated
        {"highestCPU", true, std::nullopt},
        {"average", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto choices = StatusSelection::menuTemperatureSources(rows, c.selected, c.experimental, at(1));
        // The expected list comes from the same call without a selection, so a stored key may only
        // append and never reorder or replace entries.
        auto expected = StatusSelection::menuTemperatureSources(rows, std::nullopt, c.experimental, at(1));
        if (c.last) expected.push_back(*c.last);
        EXPECT_EQ(choices, expected) << *c.selected;
    }
}

TEST(StatusDisplayValue, HoldsTheLastUsableValueOfItsSource) {
    const StatusDisplayValue::Source cpu{"Mac14,5", "highestCPU", true, false, false};
    StatusDisplayValue display;
    EXPECT_EQ(display.resolve(std::nullopt, cpu, true, 1), std::nullopt);
    EXPECT_EQ(display.resolve(50.0, cpu, true, 2), 50.0);
    EXPECT_EQ(display.resolve(std::nullopt, cpu, true, 3), 50.0);
    EXPECT_EQ(display.resolve(std::numeric_limits<double>::quiet_NaN(), cpu, true, 4), 50.0);
    // A usable value at an unusable time is refused too: 60 is not stored and the time stays at 2.
    EXPECT_EQ(display.resolve(60.0, cpu, true, std::numeric_limits<double>::infinity()), 50.0);
    EXPECT_EQ(display.lastReadingUptime, 2.0);
    // Hidden: nothing shown, the held value kept for later.
    EXPECT_EQ(display.resolve(70.0, cpu, false, 5), std::nullopt);
    // Still 50, because the 70 that arrived while hidden was not taken over.
    EXPECT_EQ(display.resolve(std::nullopt, cpu, true, 6), 50.0);

    // Each source differs from `cpu` in one member, so a change of any single one must drop the
    // held value.
    for (auto changed : {StatusDisplayValue::Source{"Mac14,5", "highestGPU", true, false, false},
                         StatusDisplayValue::Source{"Mac14,6", "highestCPU", true, false, false},
                         StatusDisplayValue::Source{"Mac14,5", "highestCPU", false, false, false},
                         StatusDisplayValue::Source{"Mac14,5", "highestCPU", true, true, false},
                         StatusDisplayValue::Source{"Mac14,5", "highestCPU", true, false, true}}) {
        // A fresh display for each round, since a change of source clears the one it is tried on.
        StatusDisplayValue held;
        held.resolve(50.0, cpu, true, 1);
        EXPECT_EQ(held.resolve(std::nullopt, changed, true, 2), std::nullopt) << changed.selection;
        EXPECT_EQ(held.lastReadingUptime, std::nullopt);
    }
}

// The alert starts only past 10 seconds, so exactly 10.0 is still normal. After that an even whole
// second is red and an odd one white: 12.2 counts as 12 and is red, 13.9 as 13 and is white.
// Reduced motion keeps it steadily red. A negative or non-finite age gives normal.
TEST(StatusDisplayValue, AlertBlinksOncePerSecondAfterTenSeconds) {
    StatusDisplayValue display;
    EXPECT_EQ(display.alert(100, false), StatusAlertPhase::normal) << "nothing held";
    display.resolve(50.0, {"Mac14,5", "highestCPU", true, false, false}, true, 100);
    const struct {
        double age;
        bool reduceMotion;
        StatusAlertPhase phase;
    } cases[] = {
        {0, false, StatusAlertPhase::normal},
        {10.0, false, StatusAlertPhase::normal},
        {10.5, false, StatusAlertPhase::red},
        {11.0, false, StatusAlertPhase::white},
        {12.2, false, StatusAlertPhase::red},
        {13.9, false, StatusAlertPhase::white},
        {30, true, StatusAlertPhase::red},
        {11.0, true, StatusAlertPhase::red},
        {10.0, true, StatusAlertPhase::normal},
        {-5, false, StatusAlertPhase::normal},
        {std::numeric_limits<double>::infinity(), false, StatusAlertPhase::normal},
        {std::numeric_limits<double>::quiet_NaN(), false, StatusAlertPhase::normal},
    };
    // The ages do not rise through the table, so the answer must depend on the held time and the
    // arguments, not on earlier calls.
    for (const auto& c : cases)
        EXPECT_EQ(display.alert(100 + c.age, c.reduceMotion), c.phase) << c.age << " reduce " << c.reduceMotion;
}

TEST(StatusIndicatorAlert, KeyAndActivity) {
    // One digit for each phase, in member order: red is 1, normal 0 and white 2, which gives
    // "102".
    EXPECT_EQ((StatusIndicatorAlert{StatusAlertPhase::red, StatusAlertPhase::normal, StatusAlertPhase::white}.cacheKey()),
              "102");
    EXPECT_EQ(StatusIndicatorAlert{}.cacheKey(), "000");
    EXPECT_FALSE(StatusIndicatorAlert{}.active());
    EXPECT_TRUE(
        (StatusIndicatorAlert{StatusAlertPhase::normal, StatusAlertPhase::normal, StatusAlertPhase::white}.active()));
}

// Stores are tested without a display; their status image must not need one.
TEST(FanStatusImage, WithoutAGuiApplicationGivesAnEmptyImageCarryingItsLines) {
    // The cast also gives null when there is no application at all, so the test runs then as well.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        GTEST_SKIP() << "another test of this process made a GUI application";
    const auto image = FanStatusImage::make(70.4, std::nullopt, 1200, nullptr, false, false, 70.4, std::nullopt, {});
    EXPECT_EQ(image->deviceIndependentSize(), QSizeF(14, 24));
    // The literal is split because the C after \xB0 is a hex digit and would be read as part of
    // the escape. 70.4 is shown rounded, as 70.
    EXPECT_EQ(FanStatusImage::lines(*image), QString::fromUtf8("70\xC2\xB0"
                                                               "C / \xE2\x80\x94\n1200 RPM"));
    // This compares the pointers, not the pictures: equal arguments must still give a new object.
    EXPECT_NE(FanStatusImage::make(70.4, std::nullopt, 1200, nullptr, false, false, 70.4, std::nullopt, {}), image)
        << "not cached";
}

} // namespace
} // namespace ostrel
