#pragma once

// The whole user configuration of the application as one value, its JSON document and its
// normalization. A plain value: copied freely, any thread. The settings store keeps the one
// current value and normalizes it after every change, so readers may rely on the ranges below.

#include "Kaltro/Model/MenuAppearance.hpp"
#include "Kaltro/Model/RawValue.hpp"
#include "Kaltro/Model/TemperatureUnit.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

enum class AppRunMode { normal, background };
enum class StatusTextOrder { horizontal, vertical };
enum class MenuPlacement { above, below };
enum class MenuAppearanceMode { automatic, light, dark };
enum class SettingsTab { application, menuBar, temperatures, notifications, log, fan, update, appearance };

template <>
struct RawValues<AppRunMode> {
    static constexpr std::array<std::pair<AppRunMode, std::string_view>, 2> table{{
        {AppRunMode::normal, "normal"},
        {AppRunMode::background, "background"},
    }};
};
template <>
struct RawValues<StatusTextOrder> {
    static constexpr std::array<std::pair<StatusTextOrder, std::string_view>, 2> table{{
        {StatusTextOrder::horizontal, "horizontal"},
        {StatusTextOrder::vertical, "vertical"},
    }};
};
template <>
struct RawValues<MenuPlacement> {
    static constexpr std::array<std::pair<MenuPlacement, std::string_view>, 2> table{{
        {MenuPlacement::above, "above"},
        {MenuPlacement::below, "below"},
    }};
};
template <>
struct RawValues<MenuAppearanceMode> {
    static constexpr std::array<std::pair<MenuAppearanceMode, std::string_view>, 3> table{{
        {MenuAppearanceMode::automatic, "automatic"},
        {MenuAppearanceMode::light, "light"},
        {MenuAppearanceMode::dark, "dark"},
    }};
};
template <>
struct RawValues<SettingsTab> {
    static constexpr std::array<std::pair<SettingsTab, std::string_view>, 8> table{{
        {SettingsTab::application, "Application"},
        {SettingsTab::menuBar, "Menu Bar"},
        {SettingsTab::temperatures, "Temperatures"},
        {SettingsTab::notifications, "Notifications"},
        {SettingsTab::log, "Log"},
        {SettingsTab::fan, "Fan"},
        {SettingsTab::update, "Update"},
        {SettingsTab::appearance, "Appearance"},
    }};
};

// A random version-4 UUID for a new rule.
Uuid newRuleId();

// One stored temperature rule; the fan-control client turns it into the core's FanCurveRule.
struct FanRule {
    Uuid id = newRuleId();
    std::string fan = "all";
    int percentage = 100;
    std::string source = "highest";
    double aboveCelsius = 80;
    std::optional<bool> inclusiveThreshold;

    bool operator==(const FanRule&) const = default;

    static FanRule fromJson(const json::Json& object);
    json::Json toJson() const;
};

// A recorded global shortcut: key code, modifier mask and the label shown for it.
struct RecordedShortcut {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    std::string label;

    bool operator==(const RecordedShortcut&) const = default;

    static RecordedShortcut fromJson(const json::Json& object);
    json::Json toJson() const;
};

// A step of an older factory table: threshold in °C and fan speed in percent.
struct FactoryStep {
    double threshold;
    int percentage;
};

struct OstrelSettings {
    static std::vector<FanRule> factoryOstrelRules();

    std::optional<std::string> menuAppearanceModeID;
    std::optional<std::string> lightMenuAppearanceID;
    std::optional<std::string> darkMenuAppearanceID;
    std::optional<std::string> menuAppearanceID;
    std::optional<std::string> preferredFanPresetID;
    AppRunMode runMode = AppRunMode::background;
    double pollInterval = 1;
    bool mainShortcutEnabled = false;
    bool menuShortcutEnabled = false;
    std::optional<RecordedShortcut> mainShortcut;
    std::optional<RecordedShortcut> menuShortcut;
    bool extraLogging = false;
    bool showUnmapped = false;
    std::optional<bool> showExperimentalThermal;
    bool showPrimaryTemperature = true;
    bool showSecondTemperature = true;
    bool showFanRPM = true;
    std::string primarySource = "highestCPU";
    std::string secondSource = "highestGPU";
    std::string rpmSource = "average";
    StatusTextOrder textOrder = StatusTextOrder::vertical;
    bool smallerHorizontalFont = false;
    bool shorterTitles = false;
    bool temperatureColors = false;
    bool showThermometer = true;
    bool alertIfMenuHidden = true;
    MenuPlacement fanPlacement = MenuPlacement::above;
    MenuPlacement actionsPlacement = MenuPlacement::below;
    TemperatureUnit temperatureUnit = TemperatureUnit::celsius;
    bool smartTemperatures = true;
    bool notificationsEnabled = false;
    bool notifyAnySensor = false;
    bool notifyHighestCPU = true;
    double anySensorLimit = 90;
    double cpuLimit = 90;
    bool notificationSound = false;
    bool logEnabled = false;
    double logInterval = 30;
    std::optional<std::string> logDirectory;
    bool logTemperatures = true;
    bool logFanRPM = true;
    std::vector<FanRule> adapterRules = factoryOstrelRules();
    std::vector<FanRule> batteryRules = factoryOstrelRules();
    std::optional<std::int64_t> ostrelProfileVersion = 3;
    double fanRampSeconds = 5;
    bool suspendFanControlDuringSleep = true;
    bool updatesEnabled = false;
    std::string updateFrequency = "Daily";
    bool automaticDownloads = false;

    // Field by field; reals numerically, so a NaN is unequal to itself.
    bool operator==(const OstrelSettings&) const = default;

    // A copy with every limit enforced; never fails.
    OstrelSettings normalized() const;

    // Strict: a missing or mistyped member rejects the whole document (JsonDecodeError).
    static OstrelSettings fromJson(const json::Json& object);
    json::Json toJson() const;

    // Derived from the four theme identifiers; identifiers that name nothing count as missing.
    MenuAppearanceMode menuAppearanceMode() const;
    MenuAppearance lightMenuAppearance() const;
    MenuAppearance darkMenuAppearance() const;
    bool menuUsesDark(bool systemDark, std::optional<bool> previewDark) const;

    // Whether `rules` are the factory table `steps` (any order, ids not compared).
    static bool isFactoryProfile(const std::vector<FanRule>& rules, std::span<const FactoryStep> steps);
};

} // namespace ostrel
