/*
 * Checks how MenuSensorProfile turns a telemetry snapshot into the rows of the temperature menu.
 * Mac14,5 gets a fixed list of 32 rows in which sensors without a reading stay as placeholders,
 * while other models list just what the snapshot holds. The helpers build snapshots by hand, and
 * most assertions look at row order, section and name. The flags passed after the snapshot decide
 * whether additional, diagnostic and experimental rows appear.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "FanCore/MenuSensorProfile.hpp"
#include "FanCore/SensorCatalog.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::at;
using testing::reading;

// Takes name, group and mapping from the real catalogue, so a row can be compared with what the
// reader would have supplied for that model. The chip has to match the model, because the
// catalogue picks its entries by both.
SensorReading named(const std::string& key, const std::string& model, double celsius,
                    ReadingQuality quality = ReadingQuality::valid) {
    const auto d = SensorCatalog::descriptor(key, model, model == "Mac14,5" ? "Apple M2 Max" : "Apple M2");
    auto r = reading(key, d.group, celsius, quality, d.name);
    r.mapping = d.mapping;
    return r;
}

TelemetrySnapshot snapshot(const std::string& model, std::vector<SensorReading> sensors) {
    TelemetrySnapshot s;
    // A fixed time, so that placeholder rows can be seen to take the snapshot's time.
    s.sampledAt = at(100);
    s.model = model;
    s.sensors = std::move(sensors);
    return s;
}

std::vector<std::string> ids(const std::vector<MenuTemperatureRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
}

// Row positions follow from the group sizes: 4 efficiency cores at 0 to 3, 8 performance cores at
// 4 to 11, the GPU from 12, and storage last at 31.
TEST(MenuSensorProfileTest, Mac145EmptySnapshotGivesCuratedPlaceholders) {
    const auto rows = MenuSensorProfile::rows(snapshot("Mac14,5", {}), true, true);
    ASSERT_EQ(rows.size(), 32u);
    EXPECT_EQ(rows[0].sensor.name, "Efficiency Core 1");
    EXPECT_EQ(rows[4].sensor.name, "Performance Core 1");
    EXPECT_EQ(rows[12].sensor.name, "GPU Cluster");
    EXPECT_EQ(rows[31].sensor.name, "SSD (S.M.A.R.T.)");
    int withNotes = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(row.sensor.quality, ReadingQuality::unavailable) << row.id;
        EXPECT_FALSE(row.sensor.celsius);
        EXPECT_EQ(row.sensor.sampledAt, at(100));
        EXPECT_EQ(row.sensor.error, "Привязка или показание датчика пока недоступны");
        // The condition adds 1 for a row with a note and 0 for one without.
        withNotes += !row.sensor.mapping.empty();
    }
    EXPECT_EQ(withNotes, 4 + 3); // four GPU rows, the two battery notes, the storage row
}

// The rows keep their curated order whatever the sample order: Tp05, Tp0b and Tp1F fill rows 0 to
// 2, and Tg0f fills row 12.
TEST(MenuSensorProfileTest, Mac145RowsRebuildReadingsUnderTheirOwnNames) {
    auto gpu = named("Tg0f", "Mac14,5", 50.0);
    auto held = named("Tp0b", "Mac14,5", 60.0, ReadingQuality::cached);
    // An invalid reading keeps its row but loses its 70.0, whereas the cached one above still
    // shows 60.0.
    auto bad = named("Tp1F", "Mac14,5", 70.0, ReadingQuality::invalid);
    auto s = snapshot("Mac14,5", {named("Tp05", "Mac14,5", 48.0), held, bad, gpu});
    s.storageModel = "APPLE SSD AP1024Z";
    const auto rows = MenuSensorProfile::rows(s, false);
    EXPECT_EQ(rows[0].sensor.name, "Efficiency Core 1");
    EXPECT_EQ(rows[0].section, "cpu");
    EXPECT_EQ(rows[0].sensor.celsius, 48.0);
    EXPECT_EQ(rows[0].sensor.mapping, s.sensors[0].mapping);
    EXPECT_EQ(rows[1].sensor.celsius, 60.0);
    EXPECT_EQ(rows[1].sensor.quality, ReadingQuality::cached);
    EXPECT_FALSE(rows[2].sensor.celsius);
    // The row's own note is appended to the reading's mapping on a new line, not put in its place.
    EXPECT_EQ(rows[12].sensor.mapping,
              gpu.mapping + "\nИсточник совпал с этой строкой TG Pro в двух одновременных сверках на Mac14,5; "
                            "физическое расположение не установлено.");
    // The drive's model name replaces the generic storage title even without a storage reading.
    EXPECT_EQ(rows.back().sensor.name, "APPLE SSD AP1024Z");
    EXPECT_EQ(rows.size(), 32u);
}

TEST(MenuSensorProfileTest, OtherModelsListSampleOrderThenHeldFixedRows) {
    // TW0P is sampled before Tp05 yet listed after it, so CPU rows lead regardless of sample
    // order. Tp0Z carries the CPU group but only a fallback name, and ends up under "additional".
    auto s =
        snapshot("Mac14,6", {reading("TW0P", SensorGroup::other, 35.0, ReadingQuality::valid, "Wireless"),
                             named("Tp05", "Mac14,6", 45.0),
                             reading("Tp0Z", SensorGroup::cpu, 40.0, ReadingQuality::valid, "Датчик Tp0Z"),
                             reading("Tp0A", SensorGroup::other, 41.0), reading("TB1T", SensorGroup::battery, 30.0)});
    auto rows = MenuSensorProfile::rows(s, false);
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"Tp05", "TW0P", "TB1T"}));
    EXPECT_EQ(rows[0].section, "cpu");
    // The fixed row's own title wins over the "Wireless" given in the reading.
    EXPECT_EQ(rows[1].sensor.name, "Wireless Proximity");
    EXPECT_EQ(rows[2].section, "battery"); // TB1T is no fixed row off Mac14,5: listed as a further sensor

    rows = MenuSensorProfile::rows(s, true);
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"Tp05", "TW0P", "TB1T", "Tp0Z", "Tp0A"}));
    EXPECT_EQ(rows[3].section, "additional");
    EXPECT_EQ(rows[4].section, "experimental");
    // The third argument controls experimental rows separately: without Tp0A four of the five
    // remain, and it can be shown while the additional rows are hidden. Left out, it follows the
    // second argument in the calls above.
    EXPECT_EQ(ids(MenuSensorProfile::rows(s, true, false)).size(), 4u);
    EXPECT_EQ(ids(MenuSensorProfile::rows(s, false, true)).back(), "Tp0A");
}

// The two keys differ in the final bracket. Without it the key is treated as an ordinary battery
// sensor, which stays listed even when the diagnostic row is switched off.
TEST(MenuSensorProfileTest, GasGaugeIsDiagnosticOnlyWithItsClosingBracket) {
    auto s = snapshot("Mac14,6", {reading("HID:gas gauge battery [registry:42]", SensorGroup::battery, 30.0),
                                  reading("HID:gas gauge battery [registry:43", SensorGroup::battery, 30.0)});
    auto rows = MenuSensorProfile::rows(s, true);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "HID:gas gauge battery [registry:42]");
    EXPECT_EQ(rows[0].section, "diagnostics");
    EXPECT_EQ(rows[1].section, "battery");
    rows = MenuSensorProfile::rows(s, false);
    EXPECT_EQ(ids(rows), std::vector<std::string>{"HID:gas gauge battery [registry:43"});
}

// The 99.0 reading is dropped altogether; a second row with the same id would otherwise appear.
TEST(MenuSensorProfileTest, KeysSeenTwiceUseTheFirstReadingAndAreListedOnce) {
    auto first = reading("TB0T", SensorGroup::battery, 30.0);
    auto second = reading("TB0T", SensorGroup::battery, 99.0);
    const auto rows = MenuSensorProfile::rows(snapshot("Mac14,6", {first, second}), true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sensor.celsius, 30.0);
}

} // namespace
} // namespace ostrel
