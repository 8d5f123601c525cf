/*
 * Checks the list of temperature sources offered for a fan rule. The list opens with six fixed
 * aggregates, followed by the sensors found, filtered, sorted and numbered where names repeat. A
 * saved sensor that is no longer offered is still listed, so that the current selection has an
 * entry. The natural text order is tested on its own at the end.
 */
#include "Kaltro/FanControl/FanRuleSourceLabels.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

MenuTemperatureRow row(std::string key, std::string name, SensorGroup group) {
    MenuTemperatureRow r;
    // The id is copied before the key is moved from; the other order would leave it with a
    // moved-from string.
    r.id = key;
    r.sensor.key = std::move(key);
    r.sensor.name = std::move(name);
    r.sensor.group = group;
    return r;
}

// Unmapped: the catalog's default name for an unknown key.
MenuTemperatureRow unmapped(const std::string& key) {
    return row(key, "\xD0\x94\xD0\xB0\xD1\x82\xD1\x87\xD0\xB8\xD0\xBA " + key, SensorGroup::other);
}

// Starts after the six aggregates and joins key and label, so one comparison covers content and
// order. With fewer than six choices it returns an empty list, which is why the caller checks the
// size first.
std::vector<std::string> sensorEntries(const std::vector<FanRuleSourceLabels::Choice>& choices) {
    std::vector<std::string> entries;
    for (std::size_t i = 6; i < choices.size(); ++i) entries.push_back(choices[i].first + "=" + choices[i].second);
    return entries;
}

struct SourceCase {
    std::string name;
    std::vector<MenuTemperatureRow> rows;
    // Either the name of an aggregate or "sensor:" followed by the sensor's key.
    std::string selected;
    // Offers the sensors without a mapping; when false, one of them still appears if it is
    // selected.
    bool unidentified;
    // Empty means that it follows the unidentified flag.
    std::optional<bool> experimental;
    std::vector<std::string> expected; // after the six aggregates
};

TEST(FanRuleSourceLabels, Choices) {
    const auto gauge = row("HID:gas gauge battery", "Battery gauge", SensorGroup::battery);
    // The same gauge with a registry suffix in its key; it must be withheld as well.
    const auto gaugeRegistry = row("HID:gas gauge battery [registry:42]", "Battery gauge", SensorGroup::battery);
    // Numbers are given only to names that occur more than once, and after sorting. Two rows
    // called Sensor become Sensor 1 for the CPU one and Sensor 2 for the battery one, because the
    // CPU group comes first, although the battery row was passed in first. A single unidentified
    // sensor gets no number. With experimental set alone, TCMz is offered and the unmapped Tq
    // stays out.
    const std::vector<SourceCase> cases{
        {"nothing", {}, "highest", false, {}, {}},
        {"nothing, saved sensor", {}, "sensor:Tp09", false, {}, {"sensor:Tp09=Saved sensor (unavailable)"}},
        {"unmapped left out unless selected",
         {unmapped("Ta0P"), unmapped("Tb0P")},
         "sensor:Tb0P",
         false,
         {},
         {"sensor:Tb0P=Unidentified sensor"}},
        {"three unmapped numbered in order",
         {unmapped("Tc"), unmapped("Ta"), unmapped("Tb")},
         "highest",
         true,
         {},
         {"sensor:Ta=Unidentified sensor 1", "sensor:Tb=Unidentified sensor 2", "sensor:Tc=Unidentified sensor 3"}},
        {"identified before unmapped, groups in order, digits by value",
         {unmapped("Tz"), row("Tg", "GPU 1", SensorGroup::gpu), row("Tp10", "Core 10", SensorGroup::cpu),
          row("Tp2", "Core 2", SensorGroup::cpu)},
         "highest",
         true,
         {},
         {"sensor:Tp2=Core 2", "sensor:Tp10=Core 10", "sensor:Tg=GPU 1", "sensor:Tz=Unidentified sensor"}},
        {"same name across groups numbered",
         {row("Tb", "Sensor", SensorGroup::battery), row("Tc", "Sensor", SensorGroup::cpu)},
         "highest",
         false,
         {},
         {"sensor:Tc=Sensor 1", "sensor:Tb=Sensor 2"}},
        {"the battery gauge is never offered",
         {gauge, gaugeRegistry},
         "sensor:HID:gas gauge battery",
         true,
         {},
         {"sensor:HID:gas gauge battery=Saved sensor (unavailable)"}},
        {"aggregate selected adds nothing", {}, "averageGPU", true, {}, {}},
        {"experimental follows unidentified when absent",
         {row("TCMz", "CPU die", SensorGroup::cpu), unmapped("Tq")},
         "highest",
         false,
         {},
         {}},
        {"experimental offered on its own",
         {row("TCMz", "CPU die", SensorGroup::cpu), unmapped("Tq")},
         "highest",
         false,
         true,
         {"sensor:TCMz=CPU die"}},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto choices = FanRuleSourceLabels::choices(c.rows, c.selected, c.unidentified, c.experimental);
        // Stops the test before the fixed indexes below can run past the end.
        ASSERT_GE(choices.size(), 6u);
        // The outer parentheses are needed: the macro would otherwise split its arguments at the
        // comma inside the braces.
        EXPECT_EQ(choices[0], (FanRuleSourceLabels::Choice{"highestCPUGPU", "Highest CPU/GPU"}));
        EXPECT_EQ(choices[5], (FanRuleSourceLabels::Choice{"averageGPU", "Average GPU"}));
        EXPECT_EQ(sensorEntries(choices), c.expected);
    }
}

// Only the sign of the result counts. 2 sorts before 10 although the character 1 comes before 2,
// 007 equals 7, letter case is ignored, and a text that is a prefix of another comes first.
TEST(FanRuleSourceLabels, NaturalOrderComparesDigitRunsByValue) {
    EXPECT_LT(naturalCompare("Core 2", "Core 10"), 0);
    EXPECT_GT(naturalCompare("Core 10", "Core 9"), 0);
    EXPECT_EQ(naturalCompare("core 007", "Core 7"), 0);
    EXPECT_LT(naturalCompare("Core", "Core 1"), 0);
}

} // namespace
} // namespace ostrel
