/*
 * Recognizes Intel processors by their brand text and sorts sensor keys into CPU and GPU ones,
 * with a readable name for each. A key is looked up in a fixed table first and then tested against
 * a pattern that covers numbered sensors. The functions in detail apply the same rules as cpuName
 * and gpuName without building a string, so a change to one pair must be made in the other as
 * well.
 */
#include "FanControlCore/IntelThermalSensors.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ostrel {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::array<Row, 13> cpuRows{{
    {"TC0D", "CPU Diode"},
    {"TC0E", "CPU Diode (Virtual)"},
    {"TC0F", "CPU Diode (Filtered)"},
    {"TCAD", "CPU Package"},
    {"TCAC", "CPU A Die"},
    {"TCBC", "CPU B Die"},
    {"TCMX", "CPU PECI Maximum"},
    {"TCSA", "CPU System Agent"},
    {"TCSC", "CPU System Agent"},
    {"TC0H", "CPU Heatsink"},
    {"TC0P", "CPU Proximity"},
    {"TCAH", "CPU A Heatsink"},
    {"TCBH", "CPU B Heatsink"},
}};

// The first two start like CPU keys, but G is no hexadecimal digit, so isCpuZone does not claim
// them.
constexpr std::array<Row, 5> gpuRows{{
    {"TCGC", "GPU Integrated"},
    {"TCGc", "GPU Integrated"},
    {"TGDD", "GPU AMD Radeon"},
    {"TG0H", "GPU Heatsink"},
    {"TG0P", "GPU Proximity"},
}};

template <std::size_t N>
std::optional<std::string_view> fixedName(const std::array<Row, N>& rows, std::string_view key) {
    for (const auto& [rowKey, name] : rows) {
        if (rowKey == key) return name;
    }
    return std::nullopt;
}

// Upper-case digits only: lower-case ones are other keys on these machines.
constexpr bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "TC3C" and "TC3c" both fit, "TCaC" does not. The size test comes first and makes the indexing
// valid.
bool isCpuZone(std::string_view key) {
    return key.size() == 4 && key[0] == 'T' && key[1] == 'C' && isUpperHexDigit(key[2]) &&
           (key[3] == 'C' || key[3] == 'c');
}

// Unlike the CPU zones, the last letter must be upper-case.
bool isGpuDiode(std::string_view key) {
    return key.size() == 4 && key[0] == 'T' && key[1] == 'G' && isUpperHexDigit(key[2]) && key[3] == 'D';
}

// Fits the zone pattern but is no CPU sensor.
constexpr std::string_view notCpu = "TCFC";

} // namespace

bool IntelThermalSensors::isIntel(std::string_view chip) {
    constexpr std::string_view needle = "intel";
    // Only the brand's characters are lowered, as the needle already is: "Intel(R)" matches. Empty
    // text finds nothing and gives false.
    return std::search(chip.begin(), chip.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return asciiLower(a) == b; }) != chip.end();
}

std::optional<std::string> IntelThermalSensors::cpuName(std::string_view key) {
    // Has to precede the pattern test, which "TCFC" would pass because F is a hexadecimal digit.
    if (key == notCpu) return std::nullopt;
    // The table goes first because some listed keys fit the pattern too: "TCAC" is to be "CPU A
    // Die", not a numbered zone.
    if (auto name = fixedName(cpuRows, key)) return std::string(*name);
    if (isCpuZone(key)) return "CPU Thermal Zone " + std::string(key);
    return std::nullopt;
}

std::optional<std::string> IntelThermalSensors::gpuName(std::string_view key) {
    // Likewise "TGDD" fits the diode pattern but keeps its listed name.
    if (auto name = fixedName(gpuRows, key)) return std::string(*name);
    if (isGpuDiode(key)) return "GPU Diode " + std::string(key);
    return std::nullopt;
}

namespace detail {

bool isIntelCpuKey(std::string_view key) { return key != notCpu && (fixedName(cpuRows, key) || isCpuZone(key)); }

bool isIntelGpuKey(std::string_view key) { return fixedName(gpuRows, key) || isGpuDiode(key); }

} // namespace detail

} // namespace ostrel
