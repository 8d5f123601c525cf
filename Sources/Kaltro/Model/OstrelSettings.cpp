/*
 * Reads, writes and repairs the saved settings, and answers questions derived from them. A single
 * list of members drives both directions of the JSON conversion, with a reader or writer choosing
 * the treatment by member type. Reading does not bring values into range; that is the separate
 * normalizing step, which returns a corrected copy. The appearance queries work on saved names and
 * fall back when a name is absent or unknown. The factory rules and the factory check share the
 * same fan, source and threshold conventions.
 */
#include "Kaltro/Model/OstrelSettings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sys/random.h>

namespace ostrel {

using json::Json;

// Builds a random UUID. The kernel may deliver fewer bytes than asked for, so the loop continues
// from the filled count and simply retries after an interrupting signal.
Uuid newRuleId() {
    Uuid::Bytes bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // getrandom only fails on kernels without it; random_device reads the same pool.
            std::random_device device;
            // Starts again from the first byte, overwriting any partial result, and keeps the low
            // eight bits of each draw.
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
            break;
        }
    }
    // The masks keep the random low bits and force the high ones: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in the next step.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return Uuid(bytes);
}

namespace {

template <typename E>
E requiredCase(const Json& object, std::string_view key) {
    std::string raw = json::required<std::string>(object, key);
    // An unknown name throws and so rejects the whole document, unlike the appearance IDs, which
    // stay strings and fall back when they are queried.
    auto value = fromRawValue<E>(raw);
    if (!value) throw json::JsonDecodeError("member \"" + std::string(key) + "\" is not a known value");
    return *value;
}

template <typename E>
void putCase(Json& object, std::string_view key, E value) {
    object[std::string(key)] = std::string(rawValue(value));
}

// An unsigned 32-bit member; numbers outside that range reject the document.
std::uint32_t requiredUInt32(const Json& object, std::string_view key) {
    // Read as 64 bits so that bad values can still be seen; cast directly, -1 would become
    // 4294967295.
    std::int64_t value = json::required<std::int64_t>(object, key);
    if (value < 0 || value > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        throw json::JsonDecodeError("member \"" + std::string(key) + "\" is not an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(value);
}

// Rounded half away from zero, within [low, high]; `fallback` when not finite.
double clampedWhole(double value, double fallback, double low, double high) {
    // Tested first because clamping a NaN would return NaN. With bounds 1 and 5, 2.5 gives 3 and 9
    // gives 5; the callers' bounds are whole, so rounding cannot leave the range.
    if (!std::isfinite(value)) return fallback;
    return std::round(std::clamp(value, low, high));
}

std::vector<FanRule> normalizedRules(const std::vector<FanRule>& rules) {
    constexpr std::size_t maximumRules = 128;
    // Rules past the first 128 are dropped, and the order of the rest is kept.
    std::vector<FanRule> out(rules.begin(), rules.begin() + std::min(rules.size(), maximumRules));
    std::set<Uuid> seen;
    for (FanRule& rule : out) {
        // The first rule with an ID keeps it and later duplicates get new ones, so IDs in the list
        // are unique afterwards. New IDs are entered in the set too, and drawn again on a
        // collision.
        if (!seen.insert(rule.id).second) {
            do rule.id = newRuleId();
            while (!seen.insert(rule.id).second);
        }
        rule.percentage = std::clamp(rule.percentage, 1, 100);
        // An infinite threshold becomes 80 like NaN, rather than being clamped to 105.
        rule.aboveCelsius = std::isfinite(rule.aboveCelsius) ? std::clamp(rule.aboveCelsius, 40.0, 105.0) : 80.0;
    }
    return out;
}

std::optional<MenuAppearance> appearanceNamed(const std::optional<std::string>& id) {
    // Absent and unknown names both give none, so callers need a single fallback for the two
    // cases.
    if (!id) return std::nullopt;
    return fromRawValue<MenuAppearance>(*id);
}

} // namespace

FanRule FanRule::fromJson(const Json& object) {
    json::expectObject(object, "fan rule");
    auto id = Uuid::parse(json::required<std::string>(object, "id"));
    if (!id) throw json::JsonDecodeError("member \"id\" is not a UUID");
    FanRule rule;
    rule.id = *id;
    rule.fan = json::required<std::string>(object, "fan");
    // Any whole number reads; normalization brings it to 1…100, so saturating here changes nothing.
    std::int64_t percentage = json::required<std::int64_t>(object, "percentage");
    rule.percentage = static_cast<int>(
        std::clamp<std::int64_t>(percentage, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    rule.source = json::required<std::string>(object, "source");
    rule.aboveCelsius = json::required<double>(object, "aboveCelsius");
    rule.inclusiveThreshold = json::optional<bool>(object, "inclusiveThreshold");
    return rule;
}

Json FanRule::toJson() const {
    Json object = Json::object();
    json::put(object, "id", id.uuidString());
    json::put(object, "fan", fan);
    json::put(object, "percentage", percentage);
    json::put(object, "source", source);
    json::put(object, "aboveCelsius", aboveCelsius);
    json::put(object, "inclusiveThreshold", inclusiveThreshold);
    return object;
}

RecordedShortcut RecordedShortcut::fromJson(const Json& object) {
    json::expectObject(object, "shortcut");
    // Braced initialization runs left to right, so a bad key code is reported before a bad
    // modifier value or label.
    return RecordedShortcut{requiredUInt32(object, "keyCode"), requiredUInt32(object, "modifiers"),
                            json::required<std::string>(object, "label")};
}

Json RecordedShortcut::toJson() const {
    Json object = Json::object();
    json::put(object, "keyCode", keyCode);
    json::put(object, "modifiers", modifiers);
    json::put(object, "label", label);
    return object;
}

// The IDs are fixed, so repeated calls give equal lists. They are parsed without a check and must
// remain well-formed UUIDs. Fan, source and the inclusive flag must match what isFactoryProfile
// expects, or these rules would no longer be recognized.
std::vector<FanRule> OstrelSettings::factoryOstrelRules() {
    struct Row {
        double above;
        int percentage;
        const char* id;
    };
    static constexpr Row rows[] = {
        {40, 30, "56B00000-0000-4000-8000-000000000001"}, {50, 50, "56B00000-0000-4000-8000-000000000002"},
        {60, 60, "56B00000-0000-4000-8000-000000000003"}, {70, 70, "56B00000-0000-4000-8000-000000000004"},
        {80, 80, "56B00000-0000-4000-8000-000000000005"}, {85, 100, "56B00000-0000-4000-8000-000000000006"},
    };
    std::vector<FanRule> rules;
    rules.reserve(std::size(rows));
    for (const Row& row : rows)
        rules.push_back(FanRule{*Uuid::parse(row.id), "all", row.percentage, "highestCPUGPU", row.above, true});
    return rules;
}

// Works on a copy and leaves this object untouched. Normalizing the result again changes nothing,
// since the repaired values already satisfy the rules below.
OstrelSettings OstrelSettings::normalized() const {
    OstrelSettings out = *this;
    out.pollInterval = clampedWhole(pollInterval, 1, 1, 5);
    out.logInterval = clampedWhole(logInterval, 30, 1, 60);
    out.fanRampSeconds = clampedWhole(fanRampSeconds, 5, 1, 120);
    // Temperature limits are clamped but not rounded, unlike the intervals above: 72.5 stays, 120
    // becomes 105 and NaN becomes 90.
    out.anySensorLimit = std::isfinite(anySensorLimit) ? std::clamp(anySensorLimit, 40.0, 105.0) : 90.0;
    out.cpuLimit = std::isfinite(cpuLimit) ? std::clamp(cpuLimit, 40.0, 105.0) : 90.0;
    if (updateFrequency != "Daily" && updateFrequency != "Weekly" && updateFrequency != "Monthly")
        out.updateFrequency = "Daily";
    // Logging stays on only with a directory and at least one kind of value to log. An empty path
    // is turned into none, so later code meets one form of a missing directory.
    if (!logDirectory) {
        out.logEnabled = false;
    } else if (logDirectory->empty()) {
        out.logDirectory.reset();
        out.logEnabled = false;
    } else if (!logTemperatures && !logFanRPM) {
        out.logEnabled = false;
    }
    if (!showExperimentalThermal) out.showExperimentalThermal = showUnmapped;
    // Forced on whatever was saved, so a document holding false has no effect once normalized.
    out.suspendFanControlDuringSleep = true;
    out.adapterRules = normalizedRules(adapterRules);
    out.batteryRules = normalizedRules(batteryRules);
    return out;
}

namespace {

// The document's members, in declaration order: one list serves reading and writing.
template <typename Settings, typename Visit>
void forEachField(Settings& s, Visit&& visit) {
    // The strings are the keys of saved documents, so renaming one would stop existing files from
    // being read as before. A new setting needs a line here, or it is neither saved nor restored.
    // Settings is deduced as const when writing and as mutable when reading.
    visit("menuAppearanceModeID", s.menuAppearanceModeID);
    visit("lightMenuAppearanceID", s.lightMenuAppearanceID);
    visit("darkMenuAppearanceID", s.darkMenuAppearanceID);
    visit("menuAppearanceID", s.menuAppearanceID);
    visit("preferredFanPresetID", s.preferredFanPresetID);
    visit("runMode", s.runMode);
    visit("pollInterval", s.pollInterval);
    visit("mainShortcutEnabled", s.mainShortcutEnabled);
    visit("menuShortcutEnabled", s.menuShortcutEnabled);
    visit("mainShortcut", s.mainShortcut);
    visit("menuShortcut", s.menuShortcut);
    visit("extraLogging", s.extraLogging);
    visit("showUnmapped", s.showUnmapped);
    visit("showExperimentalThermal", s.showExperimentalThermal);
    visit("showPrimaryTemperature", s.showPrimaryTemperature);
    visit("showSecondTemperature", s.showSecondTemperature);
    visit("showFanRPM", s.showFanRPM);
    visit("primarySource", s.primarySource);
    visit("secondSource", s.secondSource);
    visit("rpmSource", s.rpmSource);
    visit("textOrder", s.textOrder);
    visit("smallerHorizontalFont", s.smallerHorizontalFont);
    visit("shorterTitles", s.shorterTitles);
    visit("temperatureColors", s.temperatureColors);
    visit("showThermometer", s.showThermometer);
    visit("alertIfMenuHidden", s.alertIfMenuHidden);
    visit("fanPlacement", s.fanPlacement);
    visit("actionsPlacement", s.actionsPlacement);
    visit("temperatureUnit", s.temperatureUnit);
    visit("smartTemperatures", s.smartTemperatures);
    visit("notificationsEnabled", s.notificationsEnabled);
    visit("notifyAnySensor", s.notifyAnySensor);
    visit("notifyHighestCPU", s.notifyHighestCPU);
    visit("anySensorLimit", s.anySensorLimit);
    visit("cpuLimit", s.cpuLimit);
    visit("notificationSound", s.notificationSound);
    visit("logEnabled", s.logEnabled);
    visit("logInterval", s.logInterval);
    visit("logDirectory", s.logDirectory);
    visit("logTemperatures", s.logTemperatures);
    visit("logFanRPM", s.logFanRPM);
    visit("adapterRules", s.adapterRules);
    visit("batteryRules", s.batteryRules);
    visit("ostrelProfileVersion", s.ostrelProfileVersion);
    visit("fanRampSeconds", s.fanRampSeconds);
    visit("suspendFanControlDuringSleep", s.suspendFanControlDuringSleep);
    visit("updatesEnabled", s.updatesEnabled);
    visit("updateFrequency", s.updateFrequency);
    visit("automaticDownloads", s.automaticDownloads);
}

// Picks out types with a table of names, which are stored as text. An enum without such a table
// would fall through to the general JSON helpers.
template <typename T>
concept RawValued = requires {
    RawValues<T>::table;
};

struct FieldReader {
    const Json& object;

    template <typename T>
    void operator()(std::string_view key, T& field) const {
        if constexpr (RawValued<T>) {
            field = requiredCase<T>(object, key);
        } else if constexpr (requires {
                                 typename T::value_type;
                                 field.has_value();
                             }) {
            // Strings and vectors also have a value_type, so has_value is what tells an optional
            // apart. The rule lists therefore take the required branch below.
            field = json::optional<typename T::value_type>(object, key);
        } else {
            field = json::required<T>(object, key);
        }
    }
};

struct FieldWriter {
    Json& object;

    template <typename T>
    void operator()(std::string_view key, const T& field) const {
        if constexpr (RawValued<T>) {
            putCase(object, key, field);
        } else {
            json::put(object, key, field);
        }
    }
};

} // namespace

OstrelSettings OstrelSettings::fromJson(const Json& object) {
    json::expectObject(object, "settings");
    // Filled locally, so an exception from a bad member leaves the caller without a half-read
    // result. Out-of-range numbers and duplicate rule IDs survive until normalized() is called.
    OstrelSettings s;
    forEachField(s, FieldReader{object});
    return s;
}

Json OstrelSettings::toJson() const {
    Json object = Json::object();
    forEachField(*this, FieldWriter{object});
    return object;
}

// A recognized mode name wins. Otherwise the mode is derived from the single appearance ID:
// "graphite" gives dark, "iceBlue" gives light, and "system" or nothing gives automatic.
MenuAppearanceMode OstrelSettings::menuAppearanceMode() const {
    if (menuAppearanceModeID)
        if (auto mode = fromRawValue<MenuAppearanceMode>(*menuAppearanceModeID)) return *mode;
    auto older = appearanceNamed(menuAppearanceID);
    if (!older || *older == MenuAppearance::system) return MenuAppearanceMode::automatic;
    return isDark(*older) ? MenuAppearanceMode::dark : MenuAppearanceMode::light;
}

MenuAppearance OstrelSettings::lightMenuAppearance() const {
    // A known light-theme choice settles the matter: if it names a dark theme the result is the
    // system look, without consulting the single appearance ID.
    if (auto chosen = appearanceNamed(lightMenuAppearanceID)) return isDark(*chosen) ? MenuAppearance::system : *chosen;
    auto older = appearanceNamed(menuAppearanceID);
    return older && !isDark(*older) ? *older : MenuAppearance::system;
}

MenuAppearance OstrelSettings::darkMenuAppearance() const {
    auto candidate = appearanceNamed(darkMenuAppearanceID);
    if (!candidate) {
        auto older = appearanceNamed(menuAppearanceID);
        candidate = older && isDark(*older) ? *older : MenuAppearance::system;
    }
    // Keeps the result either dark or the system look. A saved dark choice of "milkGlass"
    // therefore yields system.
    return isDark(*candidate) ? *candidate : MenuAppearance::system;
}

bool OstrelSettings::menuUsesDark(bool systemDark, std::optional<bool> previewDark) const {
    // A preview overrides even an explicit light or dark mode; the system's state counts only in
    // automatic mode.
    if (previewDark) return *previewDark;
    switch (menuAppearanceMode()) {
    case MenuAppearanceMode::light: return false;
    case MenuAppearanceMode::dark: return true;
    case MenuAppearanceMode::automatic: break;
    }
    return systemDark;
}

// Tells whether the rules still equal a given factory profile. They are compared in order of
// threshold, so the saved order does not matter, but the steps must be passed in ascending order.
// Rule IDs are ignored.
bool OstrelSettings::isFactoryProfile(const std::vector<FanRule>& rules, std::span<const FactoryStep> steps) {
    if (rules.size() != steps.size()) return false;
    std::vector<FanRule> sorted = rules;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FanRule& a, const FanRule& b) { return a.aboveCelsius < b.aboveCelsius; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const FanRule& rule = sorted[i];
        // Thresholds are compared exactly, so moving one from 50 to 50.5 makes the profile a
        // custom one.
        if (rule.fan != "all" || rule.source != "highestCPUGPU" || rule.inclusiveThreshold != true ||
            rule.aboveCelsius != steps[i].threshold || rule.percentage != steps[i].percentage)
            return false;
    }
    return true;
}

} // namespace ostrel
