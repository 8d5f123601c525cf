#include "Kaltro/Model/OstrelSettings.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace ostrel {

using json::Json;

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
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
            break;
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return Uuid(bytes);
}

namespace {

template <typename E>
E requiredCase(const Json& object, std::string_view key) {
    std::string raw = json::required<std::string>(object, key);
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
    std::int64_t value = json::required<std::int64_t>(object, key);
    if (value < 0 || value > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        throw json::JsonDecodeError("member \"" + std::string(key) + "\" is not an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(value);
}

// Rounded half away from zero, within [low, high]; `fallback` when not finite.
double clampedWhole(double value, double fallback, double low, double high) {
    if (!std::isfinite(value)) return fallback;
    return std::round(std::clamp(value, low, high));
}

std::vector<FanRule> normalizedRules(const std::vector<FanRule>& rules) {
    constexpr std::size_t maximumRules = 128;
    std::vector<FanRule> out(rules.begin(), rules.begin() + std::min(rules.size(), maximumRules));
    std::set<Uuid> seen;
    for (FanRule& rule : out) {
        if (!seen.insert(rule.id).second) {
            do rule.id = newRuleId();
            while (!seen.insert(rule.id).second);
        }
        rule.percentage = std::clamp(rule.percentage, 1, 100);
        rule.aboveCelsius = std::isfinite(rule.aboveCelsius) ? std::clamp(rule.aboveCelsius, 40.0, 105.0) : 80.0;
    }
    return out;
}

std::optional<MenuAppearance> theme(const std::optional<std::string>& id) {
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
    rule.percentage = static_cast<int>(std::clamp<std::int64_t>(percentage, std::numeric_limits<int>::min(),
                                                                 std::numeric_limits<int>::max()));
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

OstrelSettings OstrelSettings::normalized() const {
    OstrelSettings out = *this;
    out.pollInterval = clampedWhole(pollInterval, 1, 1, 5);
    out.logInterval = clampedWhole(logInterval, 30, 1, 60);
    out.fanRampSeconds = clampedWhole(fanRampSeconds, 5, 1, 120);
    out.anySensorLimit = std::isfinite(anySensorLimit) ? std::clamp(anySensorLimit, 40.0, 105.0) : 90.0;
    out.cpuLimit = std::isfinite(cpuLimit) ? std::clamp(cpuLimit, 40.0, 105.0) : 90.0;
    if (updateFrequency != "Daily" && updateFrequency != "Weekly" && updateFrequency != "Monthly")
        out.updateFrequency = "Daily";
    if (!logDirectory) {
        out.logEnabled = false;
    } else if (logDirectory->empty()) {
        out.logDirectory.reset();
        out.logEnabled = false;
    } else if (!logTemperatures && !logFanRPM) {
        out.logEnabled = false;
    }
    if (!showExperimentalThermal) out.showExperimentalThermal = showUnmapped;
    out.suspendFanControlDuringSleep = true;
    out.adapterRules = normalizedRules(adapterRules);
    out.batteryRules = normalizedRules(batteryRules);
    return out;
}

OstrelSettings OstrelSettings::fromJson(const Json& object) {
    json::expectObject(object, "settings");
    OstrelSettings s;
    s.menuAppearanceModeID = json::optional<std::string>(object, "menuAppearanceModeID");
    s.lightMenuAppearanceID = json::optional<std::string>(object, "lightMenuAppearanceID");
    s.darkMenuAppearanceID = json::optional<std::string>(object, "darkMenuAppearanceID");
    s.menuAppearanceID = json::optional<std::string>(object, "menuAppearanceID");
    s.preferredFanPresetID = json::optional<std::string>(object, "preferredFanPresetID");
    s.runMode = requiredCase<AppRunMode>(object, "runMode");
    s.pollInterval = json::required<double>(object, "pollInterval");
    s.mainShortcutEnabled = json::required<bool>(object, "mainShortcutEnabled");
    s.menuShortcutEnabled = json::required<bool>(object, "menuShortcutEnabled");
    s.mainShortcut = json::optional<RecordedShortcut>(object, "mainShortcut");
    s.menuShortcut = json::optional<RecordedShortcut>(object, "menuShortcut");
    s.extraLogging = json::required<bool>(object, "extraLogging");
    s.showUnmapped = json::required<bool>(object, "showUnmapped");
    s.showExperimentalThermal = json::optional<bool>(object, "showExperimentalThermal");
    s.showPrimaryTemperature = json::required<bool>(object, "showPrimaryTemperature");
    s.showSecondTemperature = json::required<bool>(object, "showSecondTemperature");
    s.showFanRPM = json::required<bool>(object, "showFanRPM");
    s.primarySource = json::required<std::string>(object, "primarySource");
    s.secondSource = json::required<std::string>(object, "secondSource");
    s.rpmSource = json::required<std::string>(object, "rpmSource");
    s.textOrder = requiredCase<StatusTextOrder>(object, "textOrder");
    s.smallerHorizontalFont = json::required<bool>(object, "smallerHorizontalFont");
    s.shorterTitles = json::required<bool>(object, "shorterTitles");
    s.temperatureColors = json::required<bool>(object, "temperatureColors");
    s.showThermometer = json::required<bool>(object, "showThermometer");
    s.alertIfMenuHidden = json::required<bool>(object, "alertIfMenuHidden");
    s.fanPlacement = requiredCase<MenuPlacement>(object, "fanPlacement");
    s.actionsPlacement = requiredCase<MenuPlacement>(object, "actionsPlacement");
    s.temperatureUnit = requiredCase<TemperatureUnit>(object, "temperatureUnit");
    s.smartTemperatures = json::required<bool>(object, "smartTemperatures");
    s.notificationsEnabled = json::required<bool>(object, "notificationsEnabled");
    s.notifyAnySensor = json::required<bool>(object, "notifyAnySensor");
    s.notifyHighestCPU = json::required<bool>(object, "notifyHighestCPU");
    s.anySensorLimit = json::required<double>(object, "anySensorLimit");
    s.cpuLimit = json::required<double>(object, "cpuLimit");
    s.notificationSound = json::required<bool>(object, "notificationSound");
    s.logEnabled = json::required<bool>(object, "logEnabled");
    s.logInterval = json::required<double>(object, "logInterval");
    s.logDirectory = json::optional<std::string>(object, "logDirectory");
    s.logTemperatures = json::required<bool>(object, "logTemperatures");
    s.logFanRPM = json::required<bool>(object, "logFanRPM");
    s.adapterRules = json::required<std::vector<FanRule>>(object, "adapterRules");
    s.batteryRules = json::required<std::vector<FanRule>>(object, "batteryRules");
    s.ostrelProfileVersion = json::optional<std::int64_t>(object, "ostrelProfileVersion");
    s.fanRampSeconds = json::required<double>(object, "fanRampSeconds");
    s.suspendFanControlDuringSleep = json::required<bool>(object, "suspendFanControlDuringSleep");
    s.updatesEnabled = json::required<bool>(object, "updatesEnabled");
    s.updateFrequency = json::required<std::string>(object, "updateFrequency");
    s.automaticDownloads = json::required<bool>(object, "automaticDownloads");
    return s;
}

Json OstrelSettings::toJson() const {
    Json o = Json::object();
    json::put(o, "menuAppearanceModeID", menuAppearanceModeID);
    json::put(o, "lightMenuAppearanceID", lightMenuAppearanceID);
    json::put(o, "darkMenuAppearanceID", darkMenuAppearanceID);
    json::put(o, "menuAppearanceID", menuAppearanceID);
    json::put(o, "preferredFanPresetID", preferredFanPresetID);
    putCase(o, "runMode", runMode);
    json::put(o, "pollInterval", pollInterval);
    json::put(o, "mainShortcutEnabled", mainShortcutEnabled);
    json::put(o, "menuShortcutEnabled", menuShortcutEnabled);
    json::put(o, "mainShortcut", mainShortcut);
    json::put(o, "menuShortcut", menuShortcut);
    json::put(o, "extraLogging", extraLogging);
    json::put(o, "showUnmapped", showUnmapped);
    json::put(o, "showExperimentalThermal", showExperimentalThermal);
    json::put(o, "showPrimaryTemperature", showPrimaryTemperature);
    json::put(o, "showSecondTemperature", showSecondTemperature);
    json::put(o, "showFanRPM", showFanRPM);
    json::put(o, "primarySource", primarySource);
    json::put(o, "secondSource", secondSource);
    json::put(o, "rpmSource", rpmSource);
    putCase(o, "textOrder", textOrder);
    json::put(o, "smallerHorizontalFont", smallerHorizontalFont);
    json::put(o, "shorterTitles", shorterTitles);
    json::put(o, "temperatureColors", temperatureColors);
    json::put(o, "showThermometer", showThermometer);
    json::put(o, "alertIfMenuHidden", alertIfMenuHidden);
    putCase(o, "fanPlacement", fanPlacement);
    putCase(o, "actionsPlacement", actionsPlacement);
    putCase(o, "temperatureUnit", temperatureUnit);
    json::put(o, "smartTemperatures", smartTemperatures);
    json::put(o, "notificationsEnabled", notificationsEnabled);
    json::put(o, "notifyAnySensor", notifyAnySensor);
    json::put(o, "notifyHighestCPU", notifyHighestCPU);
    json::put(o, "anySensorLimit", anySensorLimit);
    json::put(o, "cpuLimit", cpuLimit);
    json::put(o, "notificationSound", notificationSound);
    json::put(o, "logEnabled", logEnabled);
    json::put(o, "logInterval", logInterval);
    json::put(o, "logDirectory", logDirectory);
    json::put(o, "logTemperatures", logTemperatures);
    json::put(o, "logFanRPM", logFanRPM);
    json::put(o, "adapterRules", adapterRules);
    json::put(o, "batteryRules", batteryRules);
    json::put(o, "ostrelProfileVersion", ostrelProfileVersion);
    json::put(o, "fanRampSeconds", fanRampSeconds);
    json::put(o, "suspendFanControlDuringSleep", suspendFanControlDuringSleep);
    json::put(o, "updatesEnabled", updatesEnabled);
    json::put(o, "updateFrequency", updateFrequency);
    json::put(o, "automaticDownloads", automaticDownloads);
    return o;
}

MenuAppearanceMode OstrelSettings::menuAppearanceMode() const {
    if (menuAppearanceModeID)
        if (auto mode = fromRawValue<MenuAppearanceMode>(*menuAppearanceModeID)) return *mode;
    auto older = theme(menuAppearanceID);
    if (!older || *older == MenuAppearance::system) return MenuAppearanceMode::automatic;
    return isDark(*older) ? MenuAppearanceMode::dark : MenuAppearanceMode::light;
}

MenuAppearance OstrelSettings::lightMenuAppearance() const {
    if (auto chosen = theme(lightMenuAppearanceID)) return isDark(*chosen) ? MenuAppearance::system : *chosen;
    auto older = theme(menuAppearanceID);
    return older && !isDark(*older) ? *older : MenuAppearance::system;
}

MenuAppearance OstrelSettings::darkMenuAppearance() const {
    auto candidate = theme(darkMenuAppearanceID);
    if (!candidate) {
        auto older = theme(menuAppearanceID);
        candidate = older && isDark(*older) ? *older : MenuAppearance::system;
    }
    return isDark(*candidate) ? *candidate : MenuAppearance::system;
}

bool OstrelSettings::menuUsesDark(bool systemDark, std::optional<bool> previewDark) const {
    if (previewDark) return *previewDark;
    switch (menuAppearanceMode()) {
    case MenuAppearanceMode::light: return false;
    case MenuAppearanceMode::dark: return true;
    case MenuAppearanceMode::automatic: break;
    }
    return systemDark;
}

bool OstrelSettings::isFactoryProfile(const std::vector<FanRule>& rules, std::span<const FactoryStep> steps) {
    if (rules.size() != steps.size()) return false;
    std::vector<FanRule> sorted = rules;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FanRule& a, const FanRule& b) { return a.aboveCelsius < b.aboveCelsius; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const FanRule& rule = sorted[i];
        if (rule.fan != "all" || rule.source != "highestCPUGPU" || rule.inclusiveThreshold != true ||
            rule.aboveCelsius != steps[i].threshold || rule.percentage != steps[i].percentage)
            return false;
    }
    return true;
}

} // namespace ostrel
