/*
 * Gives an SMC key or HID product name a label, a group and a note on where the label comes from.
 * Both lookups return at the first match and end in a generic label, so an unknown sensor still
 * gets a descriptor and the order of the tests is part of the result. SMCReader uses the group to
 * choose which keys it reads on every sample. Per-model CPU key lists and the plausibility test
 * for values are here too.
 */
#include "FanCore/SensorCatalog.hpp"

#include <algorithm>
#include <cmath>

#include "FanControlCore/FanThermalKeys.hpp"
#include "FanControlCore/IntelThermalSensors.hpp"

namespace ostrel {

namespace {

// In communityKeys the key must match whole; in hidPrefixes it is the start of a product name, and
// a number must follow.
struct Named {
    std::string_view key;
    std::string_view name;
    SensorGroup group;
};

// These keys get the group other, so the CPU and GPU test in SMCReader doesn't pick them for
// compact samples.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> experimentalLabels{{
    {"TCMz", "CPU die maximum"},
    {"TCDX", "Die thermal aggregate"},
    {"Tp0A", "CPU thermal channel"},
}};

constexpr std::array<std::string_view, 4> mac145GPUKeys{"Tg0f", "Tg0j", "Tg1h", "Tg1l"};

constexpr std::array<Named, 14> communityKeys{{
    {"TaLP", "Airflow Left", SensorGroup::airflow},
    {"TaRF", "Airflow Right", SensorGroup::airflow},
    {"TB0T", "Battery", SensorGroup::battery},
    {"TB1T", "Battery Thermistor 1", SensorGroup::battery},
    {"TB2T", "Battery Thermistor 2", SensorGroup::battery},
    {"TH0a", "SSD", SensorGroup::storage},
    {"TH0x", "SSD (NAND I/O)", SensorGroup::storage},
    {"TW0P", "Wireless Proximity", SensorGroup::other},
    {"Ts0P", "Trackpad", SensorGroup::other},
    {"Ts1P", "Trackpad Actuator", SensorGroup::other},
    {"TCHP", "Charger Proximity", SensorGroup::power},
    {"TPSP", "Power Supply Proximity", SensorGroup::power},
    {"TaLT", "Left Thunderbolt Ports Proximity", SensorGroup::other},
    {"TaRT", "Right Thunderbolt Ports Proximity", SensorGroup::other},
}};

constexpr std::array<Named, 7> hidPrefixes{{
    {"pACC MTR Temp Sensor", "CPU Performance", SensorGroup::cpu},
    {"eACC MTR Temp Sensor", "CPU Efficiency", SensorGroup::cpu},
    {"GPU MTR Temp Sensor", "GPU", SensorGroup::gpu},
    {"SOC MTR Temp Sensor", "SoC", SensorGroup::other},
    {"ANE MTR Temp Sensor", "Neural Engine", SensorGroup::other},
    {"ISP MTR Temp Sensor", "Image Signal Processor", SensorGroup::other},
    {"NAND CH", "NAND", SensorGroup::storage},
}};

constexpr std::string_view intelCPUNote =
    "Карта Intel SMC (Stats / VirtualSMC); тепловая зона, не гарантированное физическое ядро";
constexpr std::string_view intelGPUNote = "Карта Intel SMC (Stats / VirtualSMC); расположение требует сверки на модели";
constexpr std::string_view experimentalNote =
    "Экспериментальный SMC-канал. Название по карте сообщества, физическая точка на этой модели не "
    "подтверждена. Участвует в защите только при выборе в First temperature или Second temperature.";
constexpr std::string_view coreOrderNote =
    "Порядок TG Pro 2.104 подтверждён двумя параллельными сверками SMC на Mac14,5; тепловая зона, не "
    "подтверждённое физическое ядро";
constexpr std::string_view gpuClusterNote = "Группа по соглашению Tg в SMC; физическое расположение не подтверждено";
constexpr std::string_view efficiencyClusterNote =
    "SMC-канал кластера энергоэффективных ядер; остаётся активным, когда кластеры производительных ядер "
    "отключены";
constexpr std::string_view communityNote =
    "Карта сообщества SMC (Stats / VirtualSMC); требует сверки на конкретной модели";
constexpr std::string_view unlistedKeyNote =
    "Расположение не установлено; единица по соглашению температурных SMC-ключей T";
constexpr std::string_view nandChannelNote = "Температурное HID-событие именованного датчика NAND CH0 temp";
constexpr std::string_view batteryGaugeNote =
    "Температурное HID-событие именованного датчика gas gauge battery; на этом Mac совпадает с виртуальной "
    "температурой батареи";
constexpr std::string_view unlistedProductNote = "Имя датчика из macOS HID; физическое расположение не сопоставлено";

// Used both to build the fallback name and to recognise it again in hidDescriptorOf(), so both
// places must share this text.
constexpr std::string_view unknownHIDPrefix = "Датчик HID:";

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Returns a one-based place, ready for labels: the first key in the efficiency list becomes
// Efficiency Core 1.
template <std::size_t N>
std::optional<std::size_t> position(const std::array<std::string_view, N>& list, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
        if (list[i] == key) return i + 1;
    return std::nullopt;
}

bool contains(const std::vector<std::string>& list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

SensorDescriptor make(std::string name, SensorGroup group, std::string_view mapping) {
    return SensorDescriptor{std::move(name), group, std::string(mapping)};
}

} // namespace

SensorDescriptor SensorCatalog::descriptor(const std::string& key, const std::string& model, const std::string& chip) {
    const bool intel = IntelThermalSensors::isIntel(chip);
    // Intel names come first, and an Intel key that neither lookup knows goes on to the general
    // tests below.
    if (intel) {
        if (auto name = IntelThermalSensors::cpuName(key)) return make(*name, SensorGroup::cpu, intelCPUNote);
        if (auto name = IntelThermalSensors::gpuName(key)) return make(*name, SensorGroup::gpu, intelGPUNote);
    }
    // The model's own tables precede the shared inventory, so a key in both gets its core number
    // here and not just a zone label.
    if (model == mac145) {
        for (const auto& [experimental, label] : experimentalLabels)
            if (key == experimental) return make(key + " · " + std::string(label), SensorGroup::other, experimentalNote);
        if (auto i = position(m2Max14Efficiency, key))
            return make("Efficiency Core " + std::to_string(*i), SensorGroup::cpu, coreOrderNote);
        if (auto i = position(m2Max14Performance, key))
            return make("Performance Core " + std::to_string(*i), SensorGroup::cpu, coreOrderNote);
        if (position(mac145GPUKeys, key)) return make("GPU · зона " + key, SensorGroup::gpu, gpuClusterNote);
    }
    // Runs before the inventory, so a matching key is named as an efficiency cluster even if the
    // inventory lists it as CPU. The size test limits the rule to four-character keys.
    if (!intel && key.size() == 4 && startsWith(key, "Te0"))
        return make("CPU Efficiency Cluster · " + key, SensorGroup::cpu, efficiencyClusterNote);
    const auto inventory = FanThermalKeys::inventory(chip, model, std::span<const std::string>(&key, 1));
    if (contains(inventory.cpu, key))
        return make("CPU · зона " + key, SensorGroup::cpu,
                    "Известный CPU SMC-источник " + chip + "; карта Stats, физическое ядро не установлено");
    if (contains(inventory.gpu, key))
        return make("GPU · зона " + key, SensorGroup::gpu,
                    "Известный GPU SMC-источник " + chip + "; карта Stats, физическое расположение не установлено");
    // Reached after the CPU and GPU tests, so a key they claim keeps that group.
    for (const auto& row : communityKeys)
        if (row.key == key) return make(std::string(row.name), row.group, communityNote);
    return make("Датчик " + key, SensorGroup::other, unlistedKeyNote);
}

namespace {

// Works on views so that a name with many registry suffixes costs no copies per level.
SensorDescriptor hidDescriptorOf(std::string_view product) {
    static constexpr std::string_view marker = " [registry:";
    // The last marker is taken first and recursion handles those before it. For GPU MTR Temp
    // Sensor4 [registry:77] the id is 77, the base gives GPU · HID zone 4, and the result is GPU ·
    // HID zone 4 · ID 77.
    const auto at = product.rfind(marker);
    if (at != std::string_view::npos && endsWith(product, "]")) {
        const std::size_t idStart = at + marker.size();
        const std::string_view id =
            idStart < product.size() ? product.substr(idStart, product.size() - 1 - idStart) : std::string_view();
        if (allDigits(id)) {
            const std::string_view base = product.substr(0, at);
            auto inner = hidDescriptorOf(base);
            // True when the base got the fallback name. Then the whole product, suffix included,
            // is shown after the prefix, which keeps this test true at the next level of recursion
            // as well.
            const bool unknown = inner.name.size() == unknownHIDPrefix.size() + base.size() &&
                                 startsWith(inner.name, unknownHIDPrefix) &&
                                 std::string_view(inner.name).substr(unknownHIDPrefix.size()) == base;
            inner.name = unknown ? std::string(unknownHIDPrefix).append(product) : inner.name.append(" · ID ").append(id);
            inner.mapping.append("\nОдноимённые HID-источники разделены по Registry ID ").append(id);
            return inner;
        }
    }
    // Tested before the table, whose NAND CH row would also match this name and label it HID zone
    // 0.
    if (product == "NAND CH0 temp") return make("NAND Channel 0", SensorGroup::storage, nandChannelNote);
    for (const auto& row : hidPrefixes) {
        if (!startsWith(product, row.key)) continue;
        std::string_view rest = product.substr(row.key.size());
        // For NAND CH1 temp the rest is 1 temp; removing the five characters of the suffix leaves
        // the digit 1.
        if (row.key == "NAND CH") {
            if (!endsWith(rest, " temp")) continue;
            rest.remove_suffix(5);
        }
        // A rest that isn't purely digits lets the loop go on, and the name gets the fallback
        // label unless a later test matches.
        if (allDigits(rest))
            return make(std::string(row.name).append(" · HID zone ").append(rest), row.group,
                        std::string("Именованное температурное HID-событие ")
                            .append(product)
                            .append("; карта Stats. Тепловая зона, физическое ядро не установлено."));
    }
    if (product == "gas gauge battery") return make("Battery (HID gas gauge)", SensorGroup::battery, batteryGaugeNote);
    return make(std::string(unknownHIDPrefix).append(product), SensorGroup::other, unlistedProductNote);
}

} // namespace

SensorDescriptor SensorCatalog::hidDescriptor(const std::string& product) { return hidDescriptorOf(product); }

// Every model other than mac145 gets the same default pair of lists.
CPUKeyLists SensorCatalog::cpuKeys(const std::string& model) {
    auto list = [](const auto& keys) { return std::vector<std::string>(keys.begin(), keys.end()); };
    if (model == mac145) return {list(m2Max14Efficiency), list(m2Max14Performance)};
    return {list(m2Efficiency), list(m2Performance)};
}

// No value is unavailable, while NaN, infinity or a number outside the plausible range is invalid.
// SMCReader takes just valid readings as a sign of a working link.
ReadingQuality SensorCatalog::temperatureQuality(std::optional<double> value) {
    if (!value) return ReadingQuality::unavailable;
    return std::isfinite(*value) && isPlausibleTemperature(*value) ? ReadingQuality::valid : ReadingQuality::invalid;
}

} // namespace ostrel
