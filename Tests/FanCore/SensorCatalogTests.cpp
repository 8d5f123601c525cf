/*
 * Checks how SensorCatalog names and groups SMC keys and HID products, and how it judges a
 * temperature value. A key's meaning depends on model and chip together, so the tables repeat keys
 * under different machines. Unrecognised keys are not dropped: they get a fallback name built from
 * the key and the group "other". The notes are compared word for word because they tell the user
 * how certain a placement is.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "FanCore/SensorCatalog.hpp"

namespace ostrel {
namespace {

constexpr const char* maxChip = "Apple M2 Max";
constexpr const char* coreNote =
    "Порядок TG Pro 2.104 подтверждён двумя параллельными сверками SMC на Mac14,5; тепловая зона, не "
    "подтверждённое физическое ядро";

// One lookup and its expected result. An empty chip stands for a machine whose chip is unknown.
struct NameCase {
    const char* key;
    const char* model;
    const char* chip;
    std::string name;
    SensorGroup group;
};

// Tp05 shows the order of precedence: a numbered core on Mac14,5, a plain CPU zone on another M2
// Max model, and unnamed once the chip is unknown too.
TEST(SensorCatalogTest, NamesKeysPerModelAndChip) {
    // A name does not imply a group: on Mac14,5 Tp0A and TCMz have CPU names but stay in "other".
    // Te keys are efficiency clusters even with an empty chip, but not on Intel. The chip check
    // ignores case, as "intel" is enough for TC1C. TCHP needs no known chip at all.
    const NameCase cases[] = {
        {"Tp05", "Mac14,5", maxChip, "Efficiency Core 1", SensorGroup::cpu},
        {"Tp1l", "Mac14,5", maxChip, "Efficiency Core 4", SensorGroup::cpu},
        {"Tp01", "Mac14,5", maxChip, "Performance Core 1", SensorGroup::cpu},
        {"Tp1p", "Mac14,5", maxChip, "Performance Core 8", SensorGroup::cpu},
        {"Tg1h", "Mac14,5", maxChip, "GPU · зона Tg1h", SensorGroup::gpu},
        {"Tp0A", "Mac14,5", maxChip, "Tp0A · CPU thermal channel", SensorGroup::other},
        {"TCMz", "Mac14,5", "", "TCMz · CPU die maximum", SensorGroup::other},
        // Off Mac14,5 the same keys go to the chip inventory, or stay unnamed.
        {"Tp05", "Mac14,6", maxChip, "CPU · зона Tp05", SensorGroup::cpu},
        {"Tg0D", "Mac14,6", maxChip, "GPU · зона Tg0D", SensorGroup::gpu},
        {"Tp05", "Mac14,6", "", "Датчик Tp05", SensorGroup::other},
        {"Tp0A", "Mac14,6", maxChip, "Датчик Tp0A", SensorGroup::other},
        {"Te05", "Mac14,6", "Apple M3", "CPU Efficiency Cluster · Te05", SensorGroup::cpu},
        {"Te0x", "Mac14,6", "", "CPU Efficiency Cluster · Te0x", SensorGroup::cpu},
        {"Te05", "MacBookPro16,1", "Intel(R) Core(TM) i9", "Датчик Te05", SensorGroup::other},
        {"TC0P", "MacBookPro16,1", "Intel(R) Core(TM) i9", "CPU Proximity", SensorGroup::cpu},
        {"TC1C", "MacBookPro16,1", "intel", "CPU Thermal Zone TC1C", SensorGroup::cpu},
        {"TG0D", "MacBookPro16,1", "Intel(R) Core(TM) i9", "GPU Diode TG0D", SensorGroup::gpu},
        {"TB0T", "MacBookPro16,1", "Intel(R) Core(TM) i9", "Battery", SensorGroup::battery},
        {"TH0x", "Mac14,5", maxChip, "SSD (NAND I/O)", SensorGroup::storage},
        {"TCHP", "Mac14,6", "", "Charger Proximity", SensorGroup::power},
        {"Tz9z", "Mac14,5", maxChip, "Датчик Tz9z", SensorGroup::other},
    };
    // Both texts are printed on failure because the same key occurs in several rows.
    for (const auto& c : cases) {
        const auto d = SensorCatalog::descriptor(c.key, c.model, c.chip);
        EXPECT_EQ(d.name, c.name) << c.key << " on " << c.model << " / " << c.chip;
        EXPECT_EQ(d.group, c.group) << c.key << " on " << c.model;
    }
}

TEST(SensorCatalogTest, MappingNotesCarryTheirSource) {
    EXPECT_EQ(SensorCatalog::descriptor("Tp05", "Mac14,5", maxChip).mapping, coreNote);
    // Same key and chip as the line above, but another model: the note changes with the name,
    // since the numbered core order was confirmed on Mac14,5 alone.
    EXPECT_EQ(SensorCatalog::descriptor("Tp05", "Mac14,6", maxChip).mapping,
              "Известный CPU SMC-источник Apple M2 Max; карта Stats, физическое ядро не установлено");
    EXPECT_EQ(SensorCatalog::descriptor("Tz9z", "Mac14,6", "").mapping,
              "Расположение не установлено; единица по соглашению температурных SMC-ключей T");
    // The model is meaningless here, which shows that the Intel map depends on the chip alone.
    EXPECT_EQ(SensorCatalog::descriptor("TC0P", "x", "Intel").mapping,
              "Карта Intel SMC (Stats / VirtualSMC); тепловая зона, не гарантированное физическое ядро");
    // Three- and five-character keys are not efficiency clusters.
    EXPECT_EQ(SensorCatalog::descriptor("Te0", "m", "").name, "Датчик Te0");
    EXPECT_EQ(SensorCatalog::descriptor("Te05x", "m", "").name, "Датчик Te05x");
}

// A "[registry:N]" ending is split off first and returned as " · ID N". So "pACC MTR Temp Sensor3
// [registry:42]" is looked up as "pACC MTR Temp Sensor3", gives zone 3, and then gets ID 42.
TEST(SensorCatalogTest, HIDProducts) {
    const char* zoneNote = "Именованное температурное HID-событие pACC MTR Temp Sensor3; карта Stats. Тепловая "
                           "зона, физическое ядро не установлено.";
    struct Case {
        std::string product, name;
        SensorGroup group;
    };
    // Matching is strict at both ends: "NAND CH1" lacks " temp", and a sensor without a trailing
    // number has no zone, so both stay unnamed. "4a" is not a decimal ID, which leaves the whole
    // text unrecognised. An unknown product keeps its registry ending inside the fallback name,
    // with no separate ID part.
    const Case cases[] = {
        {"NAND CH0 temp", "NAND Channel 0", SensorGroup::storage},
        {"NAND CH1 temp", "NAND · HID zone 1", SensorGroup::storage},
        {"NAND CH1", "Датчик HID:NAND CH1", SensorGroup::other},
        {"pACC MTR Temp Sensor", "Датчик HID:pACC MTR Temp Sensor", SensorGroup::other},
        {"pACC MTR Temp Sensor3", "CPU Performance · HID zone 3", SensorGroup::cpu},
        {"GPU MTR Temp Sensor12", "GPU · HID zone 12", SensorGroup::gpu},
        {"pACC MTR Temp Sensor3 [registry:42]", "CPU Performance · HID zone 3 · ID 42", SensorGroup::cpu},
        {"Mystery [registry:42]", "Датчик HID:Mystery [registry:42]", SensorGroup::other},
        {"pACC MTR Temp Sensor3 [registry:4a]", "Датчик HID:pACC MTR Temp Sensor3 [registry:4a]", SensorGroup::other},
        {"gas gauge battery", "Battery (HID gas gauge)", SensorGroup::battery},
        {"gas gauge battery [registry:7]", "Battery (HID gas gauge) · ID 7", SensorGroup::battery},
    };
    for (const auto& c : cases) {
        const auto d = SensorCatalog::hidDescriptor(c.product);
        EXPECT_EQ(d.name, c.name) << c.product;
        EXPECT_EQ(d.group, c.group) << c.product;
    }
    EXPECT_EQ(SensorCatalog::hidDescriptor("pACC MTR Temp Sensor3").mapping, zoneNote);
    // The registry line is added below the usual note, which quotes the product without its
    // ending.
    EXPECT_EQ(SensorCatalog::hidDescriptor("pACC MTR Temp Sensor3 [registry:42]").mapping,
              std::string(zoneNote) + "\nОдноимённые HID-источники разделены по Registry ID 42");
}

// The core lists differ by model: Tp05 leads the efficiency cores on Mac14,5 but Tp1h does on
// Mac14,6, while the performance list starts with Tp01 on both.
TEST(SensorCatalogTest, CoreListsAndQuality) {
    const auto m145 = SensorCatalog::cpuKeys("Mac14,5");
    EXPECT_EQ(m145.efficiency.size(), 4u);
    EXPECT_EQ(m145.efficiency.front(), "Tp05");
    EXPECT_EQ(m145.performance.size(), 8u);
    EXPECT_EQ(m145.performance.front(), "Tp01");
    const auto other = SensorCatalog::cpuKeys("Mac14,6");
    EXPECT_EQ(other.efficiency.front(), "Tp1h");
    EXPECT_EQ(other.performance.front(), "Tp01");

    // The valid range excludes 0 and includes 150, so 150.0 passes and 150.0001 does not.
    EXPECT_EQ(SensorCatalog::temperatureQuality(150.0), ReadingQuality::valid);
    EXPECT_EQ(SensorCatalog::temperatureQuality(150.0001), ReadingQuality::invalid);
    EXPECT_EQ(SensorCatalog::temperatureQuality(0.0), ReadingQuality::invalid);
    // An absent value is unavailable, whereas NaN and infinity are invalid: something was read,
    // but it cannot be a temperature.
    EXPECT_EQ(SensorCatalog::temperatureQuality(std::nullopt), ReadingQuality::unavailable);
    EXPECT_EQ(SensorCatalog::temperatureQuality(std::nan("")), ReadingQuality::invalid);
    EXPECT_EQ(SensorCatalog::temperatureQuality(std::numeric_limits<double>::infinity()), ReadingQuality::invalid);
}

} // namespace
} // namespace ostrel
