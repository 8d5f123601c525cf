/*
 * Resolves a processor brand and a model identifier to a chip family, and the family to its CPU
 * and GPU temperature keys. Apple chips are answered from fixed tables, Intel ones by the key
 * patterns of IntelThermalSensors, since they have no table here. When the caller passes the keys
 * that exist on the machine, the result is cut down to them. The only shared state is the sorted
 * copy of the tables, which is built once and then only read. One machine also has a few extra
 * diagnostic keys, which are kept apart from its inventory.
 */
#include "FanControlCore/FanThermalKeys.hpp"

#include "FanControlCore/IntelThermalSensors.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ostrel {

namespace {

using Keys = std::span<const std::string_view>;

// Tables as they were recorded; lookups use the sorted copies below.
constexpr std::array<std::string_view, 12> mac14_5Cpu{"Tp05", "Tp0b", "Tp1F", "Tp1l", "Tp01", "Tp09",
                                                      "Tp0X", "Tp0f", "Tp1B", "Tp1J", "Tp1h", "Tp1p"};
constexpr std::array<std::string_view, 4> mac14_5Gpu{"Tg0f", "Tg0j", "Tg1h", "Tg1l"};
constexpr std::array<std::string_view, 10> m1Cpu{"Tp09", "Tp0T", "Tp01", "Tp05", "Tp0D",
                                                 "Tp0H", "Tp0L", "Tp0P", "Tp0X", "Tp0b"};
constexpr std::array<std::string_view, 4> m1Gpu{"Tg05", "Tg0D", "Tg0L", "Tg0T"};
constexpr std::array<std::string_view, 14> m2Cpu{"Tp1h", "Tp1t", "Tp1p", "Tp1l", "Tp01", "Tp05", "Tp09",
                                                 "Tp0D", "Tp0X", "Tp0b", "Tp0f", "Tp0j", "Tp1B", "Tp1J"};
constexpr std::array<std::string_view, 6> m2Gpu{"Tg05", "Tg0D", "Tg0L", "Tg0T", "Tg0f", "Tg0j"};
constexpr std::array<std::string_view, 16> m3Cpu{"Te05", "Te0L", "Te0P", "Te0S", "Tf04", "Tf09", "Tf0A", "Tf0B",
                                                 "Tf0D", "Tf0E", "Tf44", "Tf49", "Tf4A", "Tf4B", "Tf4D", "Tf4E"};
constexpr std::array<std::string_view, 8> m3Gpu{"Tf14", "Tf18", "Tf19", "Tf1A", "Tf24", "Tf28", "Tf29", "Tf2A"};
constexpr std::array<std::string_view, 12> m4Cpu{"Te05", "Te0S", "Te09", "Te0H", "Tp01", "Tp05",
                                                 "Tp09", "Tp0D", "Tp0V", "Tp0Y", "Tp0b", "Tp0e"};
constexpr std::array<std::string_view, 10> m4Gpu{"Tg0G", "Tg0H", "Tg1U", "Tg1k", "Tg0K",
                                                 "Tg0L", "Tg0d", "Tg0e", "Tg0j", "Tg0k"};
constexpr std::array<std::string_view, 18> m5Cpu{"Tp00", "Tp04", "Tp08", "Tp0C", "Tp0G", "Tp0K", "Tp0O", "Tp0R", "Tp0U",
                                                 "Tp0X", "Tp0a", "Tp0d", "Tp0g", "Tp0j", "Tp0m", "Tp0p", "Tp0u", "Tp0y"};
constexpr std::array<std::string_view, 8> m5Gpu{"Tg0U", "Tg0X", "Tg0d", "Tg0g", "Tg0j", "Tg1Y", "Tg1c", "Tg1g"};
constexpr std::array<std::string_view, 18> m6Cpu{"Tp0j", "Tp0g", "Tp09", "Tp07", "Tp0m", "Tp0L", "Tp0I", "Tp0d", "Tp0E",
                                                 "Tp0G", "Tp0b", "Tp05", "Te07", "Te08", "Te09", "Te0c", "Te0h", "Te0i"};
constexpr std::array<std::string_view, 12> m6Gpu{"Tg1e", "Tg0d", "Tg0c", "Tg0b", "Tg1c", "Tg1d",
                                                 "Tg07", "Tg1f", "Tg09", "Tg0a", "Tg1g", "Tg1h"};
constexpr std::array<std::string_view, 4> a18ProCpu{"Te05", "Te0S", "Tp05", "Tp0D"};
constexpr std::array<std::string_view, 4> a18ProGpu{"Tg05", "Tg0D", "Tg0L", "Tg0e"};

// None of these is in the Mac14,5 tables, so inventory does not return them for that machine; only
// supplementalDiagnostics and supportsSourceKey know them. The order here is the order in which
// they are returned.
constexpr std::array<std::string_view, 3> supplementalKeys{"TCMz", "TCDX", "Tp0A"};
constexpr std::string_view supplementalModel = "Mac14,5";
constexpr std::string_view supplementalChip = "Apple M2 Max";

// The values none and intel have no row in the tables, so sortedTable answers null for them.
enum class Chip { none, intel, mac14_5, m1, m2, m3, m4, m5, m6, a18Pro };

// The spans point into the constexpr arrays above, which live as long as the program.
struct Table {
    Chip chip;
    Keys cpu;
    Keys gpu;
};

// A row's position matters: sortedTable keeps its sorted copy at the same index. A new chip needs
// a row here, a larger array size and a branch or family entry that lets chipOf find it.
constexpr std::array<Table, 8> tables{{
    {Chip::mac14_5, mac14_5Cpu, mac14_5Gpu},
    {Chip::m1, m1Cpu, m1Gpu},
    {Chip::m2, m2Cpu, m2Gpu},
    {Chip::m3, m3Cpu, m3Gpu},
    {Chip::m4, m4Cpu, m4Gpu},
    {Chip::m5, m5Cpu, m5Gpu},
    {Chip::m6, m6Cpu, m6Gpu},
    {Chip::a18Pro, a18ProCpu, a18ProGpu},
}};

// Chip families tried after the Mac14,5 rule, in order: the name alone or followed by a space.
constexpr std::array<std::pair<std::string_view, Chip>, 6> families{{
    {"Apple M1", Chip::m1},
    {"Apple M2", Chip::m2},
    {"Apple M3", Chip::m3},
    {"Apple M4", Chip::m4},
    {"Apple M5", Chip::m5},
    {"Apple M6", Chip::m6},
}};

Chip chipOf(std::string_view chip, std::string_view model) {
    // Looks for the word anywhere in the brand text, unlike the prefix and exact tests below.
    if (IntelThermalSensors::isIntel(chip)) return Chip::intel;
    // Must come before the family loop, where "Apple M2 Max" would match "Apple M2" and get the
    // general M2 table.
    if (model == "Mac14,5" && chip.starts_with("Apple M2")) return Chip::mac14_5;
    for (const auto& [family, value] : families) {
        // The character after the name keeps longer names apart: "Apple M1 Pro" has a space at
        // index 8 and matches, "Apple M10" has a 0 there and does not. The size test comes first
        // because index 8 doesn't exist in a bare "Apple M1".
        if (chip.starts_with(family) && (chip.size() == family.size() || chip[family.size()] == ' ')) return value;
    }
    if (chip == "Apple A18 Pro") return Chip::a18Pro;
    // An empty or unknown brand ends here and leads to an empty inventory.
    return Chip::none;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first.
std::vector<std::string> sortedDistinct(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// The tables sorted once, on first use, and shared read-only afterwards.
const FanThermalKeys::Inventory* sortedTable(Chip chip) {
    // A function-local static is initialized once even when several threads arrive together. The
    // pointers returned below lead into it, so callers don't own them and must not free them.
    static const std::array<FanThermalKeys::Inventory, tables.size()> sorted = [] {
        std::array<FanThermalKeys::Inventory, tables.size()> result;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const Table& table = tables[i];
            result[i] = {sortedDistinct(std::vector<std::string>(table.cpu.begin(), table.cpu.end())),
                         sortedDistinct(std::vector<std::string>(table.gpu.begin(), table.gpu.end()))};
        }
        return result;
    }();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (tables[i].chip == chip) return &sorted[i];
    }
    return nullptr;
}

bool contains(const std::vector<std::string>& sorted, std::string_view key) {
    // Binary search, so the list must be sorted; the callers pass only lists from sortedTable. It
    // finds the first entry not less than the key, which may be a different one, hence the
    // equality test. Case counts: "Tp0a" and "Tp0A" are two keys.
    auto found = std::lower_bound(sorted.begin(), sorted.end(), key);
    return found != sorted.end() && *found == key;
}

// The available keys may come in any order and with repeats; sorting at the end restores what
// Inventory promises.
template <typename Keep>
std::vector<std::string> keep(std::span<const std::string> available, Keep&& predicate) {
    std::vector<std::string> kept;
    for (const std::string& key : available) {
        if (predicate(key)) kept.push_back(key);
    }
    return sortedDistinct(std::move(kept));
}

bool hasSupplemental(std::string_view chip, std::string_view model) {
    return model == supplementalModel && chip == supplementalChip;
}

} // namespace

// The space in "flt " belongs to the type name, so "flt" without it is refused.
bool FanThermalKeys::isTemperatureType(std::string_view type) { return type == "flt " || type.starts_with("sp"); }

std::optional<double> FanThermalKeys::temperatureValue(double value, std::string_view type) {
    // The comparisons are false for NaN, and infinities fall outside the range.
    if (isTemperatureType(type) && value >= 20.0 && value <= 150.0) return value;
    return std::nullopt;
}

FanThermalKeys::Inventory FanThermalKeys::inventory(std::string_view chip, std::string_view model, Available available) {
    Chip which = chipOf(chip, model);
    if (which == Chip::intel) {
        // Intel keys are known only by pattern and can't be listed without the machine's own keys,
        // so the result is empty here, where an Apple chip would get its whole table.
        if (!available) return {};
        return {keep(*available, [](const std::string& key) { return detail::isIntelCpuKey(key); }),
                keep(*available, [](const std::string& key) { return detail::isIntelGpuKey(key); })};
    }
    const Inventory* table = sortedTable(which);
    if (table == nullptr) return {};
    // Absent means "all", while a present but empty list yields an empty inventory.
    if (!available) return *table;
    // For an M1 with "Tg0L", "Tg05" and a key outside the table available, the GPU list becomes
    // "Tg05", "Tg0L": the foreign key is dropped and the rest sorted.
    return {keep(*available, [table](const std::string& key) { return contains(table->cpu, key); }),
            keep(*available, [table](const std::string& key) { return contains(table->gpu, key); })};
}

std::vector<std::string> FanThermalKeys::supplementalDiagnostics(std::string_view chip, std::string_view model,
                                                                 Available available) {
    std::vector<std::string> keys;
    if (!hasSupplemental(chip, model)) return keys;
    // Walks the constant list and not the available keys, which keeps the order fixed. The
    // available keys need not be sorted, so each is looked up linearly.
    for (std::string_view key : supplementalKeys) {
        if (!available || std::find(available->begin(), available->end(), key) != available->end()) {
            keys.emplace_back(key);
        }
    }
    return keys;
}

bool FanThermalKeys::supportsSourceKey(std::string_view key, std::string_view chip, std::string_view model,
                                       std::span<const std::string> discovered) {
    // A discovered key counts on any machine, even one whose chip is unknown.
    if (std::find(discovered.begin(), discovered.end(), key) != discovered.end()) return true;
    Chip which = chipOf(chip, model);
    // The pattern alone decides here; the key need not have been discovered. The extra keys below
    // can't apply, as they need an exact Apple brand.
    if (which == Chip::intel) return detail::isIntelCpuKey(key) || detail::isIntelGpuKey(key);
    if (const Inventory* table = sortedTable(which)) {
        if (contains(table->cpu, key) || contains(table->gpu, key)) return true;
    }
    // Asked separately because the tables leave these keys out.
    return hasSupplemental(chip, model) &&
           std::find(supplementalKeys.begin(), supplementalKeys.end(), key) != supplementalKeys.end();
}

} // namespace ostrel
