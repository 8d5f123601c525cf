/*
 * Checks which sensor keys count as CPU or GPU temperatures for a chip and model, and how Intel
 * keys get their names. The inventory picks a table from the chip text, with a special one for
 * Mac14,5, and narrows it by an optional list of available keys. Intel chips have no table, so
 * their inventory comes from naming the available keys. Support for a source key then draws on
 * those tables, a few supplemental keys, Intel names and keys discovered on the machine. The calls
 * share no state, so test order does not matter.
 */
#include "FanControlCore/FanThermalKeys.hpp"
#include "FanControlCore/IntelThermalSensors.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace ostrel {
namespace {

using Keys = std::vector<std::string>;

// Passing nullopt means that no availability is known, so the whole table comes back. An empty
// list is different: it leaves nothing.
FanThermalKeys::Inventory all(std::string_view chip, std::string_view model) {
    return FanThermalKeys::inventory(chip, model, std::nullopt);
}

FanThermalKeys::Inventory among(std::string_view chip, std::string_view model, const Keys& available) {
    return FanThermalKeys::inventory(chip, model, available);
}

TEST(FanThermalKeys, TemperatureTypesAndPlausibleValues) {
    EXPECT_TRUE(FanThermalKeys::isTemperatureType("flt "));
    EXPECT_TRUE(FanThermalKeys::isTemperatureType("sp78"));
    // The type is compared as a full four-character code: "flt" without its trailing space fails,
    // and so does "Sp78" because case counts.
    for (const char* type : {"flt", "fpe2", "ui8 ", "", "s", "Sp78"}) {
        EXPECT_FALSE(FanThermalKeys::isTemperatureType(type)) << type;
    }

    EXPECT_EQ(FanThermalKeys::temperatureValue(20.0, "flt "), 20.0);
    EXPECT_EQ(FanThermalKeys::temperatureValue(150.0, "sp78"), 150.0);
    // Both bounds, 20 and 150, are accepted, so 19.99 and 150.01 are near misses. NaN compares
    // false with either bound, so a check that only looks for values outside the range would let
    // it through.
    for (double value : {19.99, 150.01, 0.0, -40.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(FanThermalKeys::temperatureValue(value, "flt "), std::nullopt) << value;
    }
    // 45 lies well within the range; the type alone rejects it.
    EXPECT_EQ(FanThermalKeys::temperatureValue(45.0, "ui8 "), std::nullopt);
}

TEST(FanThermalKeys, FullInventoriesAreSortedPerChip) {
    FanThermalKeys::Inventory mac14_5 = all("Apple M2 Max", "Mac14,5");
    EXPECT_EQ(mac14_5.cpu,
              (Keys{"Tp01", "Tp05", "Tp09", "Tp0X", "Tp0b", "Tp0f", "Tp1B", "Tp1F", "Tp1J", "Tp1h", "Tp1l", "Tp1p"}));
    EXPECT_EQ(mac14_5.gpu, (Keys{"Tg0f", "Tg0j", "Tg1h", "Tg1l"}));
    // Any "Apple M2" text on that model, even without a variant.
    EXPECT_EQ(all("Apple M2", "Mac14,5"), mac14_5);

    // The same chip text with another model selects a different table: Mac14,6 gains Tp0D, Tp0j
    // and Tp1t but lacks Tp1F. Keys sort by byte, so digits come before capitals and capitals
    // before small letters.
    FanThermalKeys::Inventory m2 = all("Apple M2 Max", "Mac14,6");
    EXPECT_EQ(m2.cpu, (Keys{"Tp01", "Tp05", "Tp09", "Tp0D", "Tp0X", "Tp0b", "Tp0f", "Tp0j", "Tp1B", "Tp1J", "Tp1h",
                            "Tp1l", "Tp1p", "Tp1t"}));
    EXPECT_EQ(m2.gpu, (Keys{"Tg05", "Tg0D", "Tg0L", "Tg0T", "Tg0f", "Tg0j"}));

    FanThermalKeys::Inventory m3 = all("Apple M3 Pro", "Mac15,6");
    EXPECT_EQ(m3.cpu.front(), "Te05");
    EXPECT_EQ(m3.cpu.size(), 16u);
    EXPECT_EQ(m3.gpu, (Keys{"Tf14", "Tf18", "Tf19", "Tf1A", "Tf24", "Tf28", "Tf29", "Tf2A"}));

    struct Size {
        const char* chip;
        std::size_t cpu;
        std::size_t gpu;
    };
    for (const Size& s : {Size{"Apple M1", 10, 4}, Size{"Apple M1 Ultra", 10, 4}, Size{"Apple M4 Max", 12, 10},
                          Size{"Apple M5", 18, 8}, Size{"Apple M6 Pro", 18, 12}, Size{"Apple A18 Pro", 4, 4}}) {
        // The same model goes with all of these chips, so the chip text alone decides the sizes.
        FanThermalKeys::Inventory inventory = all(s.chip, "Mac99,1");
        EXPECT_EQ(inventory.cpu.size(), s.cpu) << s.chip;
        EXPECT_EQ(inventory.gpu.size(), s.gpu) << s.chip;
        EXPECT_TRUE(std::is_sorted(inventory.cpu.begin(), inventory.cpu.end())) << s.chip;
        EXPECT_TRUE(std::is_sorted(inventory.gpu.begin(), inventory.gpu.end())) << s.chip;
    }

    // Mac14,5 has its own table, yet it gives nothing unless the chip text fits too. The chip
    // number must end at a word boundary, which rules out M10 and M1Max, and A18 Pro must match as
    // a whole.
    for (const char* chip : {"Apple M10", "Apple M1Max", "", "Apple A18", "Apple A18 Pro Max", "apple m2"}) {
        EXPECT_EQ(all(chip, "Mac14,5"), FanThermalKeys::Inventory{}) << chip;
    }
}

TEST(FanThermalKeys, AvailabilityListFiltersExactly) {
    EXPECT_EQ(among("Apple M4 Pro", "Mac16,8", {"Tp01", "Tg0G", "TB0T"}),
              (FanThermalKeys::Inventory{{"Tp01"}, {"Tg0G"}}));
    // Case matters, duplicates fold, output is sorted whatever the input order.
    EXPECT_EQ(among("Apple M2 Max", "Mac14,5", {"Tp0b", "Tp0B", "Tp01", "Tp0b", "Tg1l", "Tg0f"}),
              (FanThermalKeys::Inventory{{"Tp01", "Tp0b"}, {"Tg0f", "Tg1l"}}));
    // One key at a time, as the catalog and resolver ask.
    EXPECT_EQ(among("Apple M3", "Mac15,3", {"Tf14"}), (FanThermalKeys::Inventory{{}, {"Tf14"}}));
    EXPECT_EQ(among("Apple M3", "Mac15,3", {}), FanThermalKeys::Inventory{});
}

TEST(FanThermalKeys, IntelInventoryNamesTheAvailableKeys) {
    const char* intel = "Intel(R) Core(TM) i7";
    // TCGC starts like a CPU key but has a GPU name, so it goes to the GPU group, while TCFC and
    // TB0T end up in neither. The repeated TC0P appears once.
    EXPECT_EQ(among(intel, "MacBookPro16,1", {"TC0P", "TC1C", "TCFC", "TG0D", "TCGC", "TB0T", "TC0P"}),
              (FanThermalKeys::Inventory{{"TC0P", "TC1C"}, {"TCGC", "TG0D"}}));
    EXPECT_EQ(all(intel, "MacBookPro16,1"), FanThermalKeys::Inventory{});
}

TEST(FanThermalKeys, SupplementalKeysOnlyForOneModelAndChip) {
    // TCMz comes before TCDX, so this list has a fixed order and is not sorted like the
    // inventories. The filtered call below follows that order, not the order of the available
    // keys.
    EXPECT_EQ(FanThermalKeys::supplementalDiagnostics("Apple M2 Max", "Mac14,5", std::nullopt),
              (Keys{"TCMz", "TCDX", "Tp0A"}));
    Keys available{"Tp0A", "TCMz"};
    EXPECT_EQ(FanThermalKeys::supplementalDiagnostics("Apple M2 Max", "Mac14,5", available), (Keys{"TCMz", "Tp0A"}));
    EXPECT_TRUE(FanThermalKeys::supplementalDiagnostics("Apple M2 Pro", "Mac14,5", std::nullopt).empty());
    EXPECT_TRUE(FanThermalKeys::supplementalDiagnostics("Apple M2 Max", "Mac14,6", std::nullopt).empty());
}

TEST(FanThermalKeys, SupportsSourceKey) {
    const Keys none;
    // Tp0A is not in the Mac14,5 inventory; it is supported through the supplemental keys, so
    // Mac14,6 refuses it.
    EXPECT_TRUE(FanThermalKeys::supportsSourceKey("Tp0A", "Apple M2 Max", "Mac14,5", none));
    EXPECT_FALSE(FanThermalKeys::supportsSourceKey("Tp0A", "Apple M2 Max", "Mac14,6", none));
    EXPECT_TRUE(FanThermalKeys::supportsSourceKey("Tg1l", "Apple M2 Pro", "Mac14,5", none));
    // Tp1t belongs to the general M2 table, which the Mac14,5 table replaces instead of extending,
    // so the next check refuses it.
    EXPECT_TRUE(FanThermalKeys::supportsSourceKey("Tp1t", "Apple M2", "Mac14,2", none));
    EXPECT_FALSE(FanThermalKeys::supportsSourceKey("Tp1t", "Apple M2 Max", "Mac14,5", none));
    // Intel: by name, not by table.
    EXPECT_TRUE(FanThermalKeys::supportsSourceKey("TC3C", "Intel Core i9", "MacBookPro16,1", none));
    EXPECT_TRUE(FanThermalKeys::supportsSourceKey("TG1D", "Intel Core i9", "MacBookPro16,1", none));
    EXPECT_FALSE(FanThermalKeys::supportsSourceKey("TCFC", "Intel Core i9", "MacBookPro16,1", none));
    EXPECT_FALSE(FanThermalKeys::supportsSourceKey("Tp01", "Intel Core i9", "MacBookPro16,1", none));
    EXPECT_FALSE(FanThermalKeys::supportsSourceKey("Tp01", "", "", none));
    // Whatever was discovered on the machine is supported everywhere.
    const Keys discovered{"TB0T", "Ts0P"};
    for (const char* chip : {"", "Apple M1", "Intel Core i5", "Apple M10"}) {
        EXPECT_TRUE(FanThermalKeys::supportsSourceKey("Ts0P", chip, "Mac14,5", discovered)) << chip;
    }
}

TEST(IntelThermalSensors, DetectsIntelInAnyCase) {
    for (const char* chip : {"Intel(R) Core(TM) i9-9980HK", "intel", "genuine INTEL cpu"}) {
        EXPECT_TRUE(IntelThermalSensors::isIntel(chip)) << chip;
    }
    for (const char* chip : {"", "Apple M2 Max", "Inte", "In tel"}) {
        EXPECT_FALSE(IntelThermalSensors::isIntel(chip)) << chip;
    }
}

TEST(IntelThermalSensors, NamesFixedRowsBeforePatterns) {
    // Each key goes through both cpuName and gpuName, so a row also proves that the other function
    // declines it. The zone names accept a digit in third place, as in TC0c and TC1C, but not the
    // small letter of TCaC, and the length is fixed, so TC1CX fails.
    struct Case {
        const char* key;
        std::optional<std::string> cpu;
        std::optional<std::string> gpu;
    };
    const Case cases[] = {
        {"TC0D", "CPU Diode", std::nullopt},
        {"TCAD", "CPU Package", std::nullopt},
        {"TCSC", "CPU System Agent", std::nullopt},
        {"TCBH", "CPU B Heatsink", std::nullopt},
        {"TC0c", "CPU Thermal Zone TC0c", std::nullopt},
        {"TC1C", "CPU Thermal Zone TC1C", std::nullopt},
        // Fixed rows that also fit the zone pattern keep their own names.
        {"TCAC", "CPU A Die", std::nullopt},
        {"TCFC", std::nullopt, std::nullopt},
        {"TCaC", std::nullopt, std::nullopt},
        {"TC1CX", std::nullopt, std::nullopt},
        {"TCGC", std::nullopt, "GPU Integrated"},
        {"TCGc", std::nullopt, "GPU Integrated"},
        {"TGDD", std::nullopt, "GPU AMD Radeon"},
        {"TG0P", std::nullopt, "GPU Proximity"},
        {"TG0D", std::nullopt, "GPU Diode TG0D"},
        {"TGaD", std::nullopt, std::nullopt},
        {"TG0d", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IntelThermalSensors::cpuName(c.key), c.cpu) << c.key;
        EXPECT_EQ(IntelThermalSensors::gpuName(c.key), c.gpu) << c.key;
    }
}

} // namespace
} // namespace ostrel
