/*
 * Pins down the settings value type: its JSON form, its normalization and the answers it derives
 * from stored ids. The JSON tests send a value through toJson, dump, parse and fromJson and
 * compare with ==, so a lost or altered field shows up. Reading rejects a bad document by
 * throwing, while normalized() returns a corrected copy and leaves its source alone. No state
 * passes between the tests; they share just the constants nan and inf.
 */
#include "Kaltro/Model/OstrelSettings.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <set>

namespace ostrel {
namespace {

using json::Json;

const double nan = std::nan("");
const double inf = std::numeric_limits<double>::infinity();

// showExperimentalThermal starts unset, and unset it is left out of the document, so it is not
// among the 40 keys. A key added to the default document changes that count.
TEST(OstrelSettings, DefaultDocumentHoldsEveryRequiredKeyAndReadsBackEqual) {
    OstrelSettings defaults;
    Json document = defaults.toJson();
    EXPECT_EQ(document.size(), 40u);
    EXPECT_EQ(document.at("ostrelProfileVersion"), 3);
    EXPECT_FALSE(document.contains("showExperimentalThermal"));
    EXPECT_EQ(OstrelSettings::fromJson(json::parse(json::dump(document))), defaults);
}

// Several values sit on an edge: an empty shortcut, an empty list, an unset version. They have to
// come back as they went in, not as defaults.
TEST(OstrelSettings, FullValueRoundTrips) {
    OstrelSettings s;
    s.menuAppearanceModeID = "dark";
    s.lightMenuAppearanceID = "iceBlue";
    s.darkMenuAppearanceID = "graphite";
    s.menuAppearanceID = "milkGlass";
    s.preferredFanPresetID = "rules";
    s.runMode = AppRunMode::normal;
    // 4294967295 is the largest value an unsigned 32-bit key code can hold; ReadingIsStrict shows
    // that one more is refused.
    s.mainShortcut = RecordedShortcut{4294967295u, 0x100 | 0x800, "⌘⌥T"};
    s.menuShortcut = RecordedShortcut{0, 0, ""};
    s.showExperimentalThermal = true;
    s.textOrder = StatusTextOrder::horizontal;
    s.fanPlacement = MenuPlacement::below;
    s.temperatureUnit = TemperatureUnit::fahrenheit;
    // 104.6 has no exact binary form, so the dumped text needs enough digits to parse back to the
    // same double.
    s.cpuLimit = 104.6;
    s.logDirectory = "/home/u/logs";
    // The second rule stores inclusiveThreshold as false, which must stay distinct from the unset
    // value in the first.
    s.adapterRules = {FanRule{}, FanRule{newRuleId(), "1", 42, "sensor:TC0P", 66.5, false}};
    s.batteryRules.clear();
    s.ostrelProfileVersion = std::nullopt;
    s.updateFrequency = "Weekly";
    EXPECT_EQ(OstrelSettings::fromJson(json::parse(json::dump(s.toJson()))), s);
}

// Factory rules have constant ids, unlike a plain FanRule, which draws a fresh one. Rule equality
// includes the id, so the last check holds only while the ids stay constant.
TEST(OstrelSettings, FactoryRulesAreFixed) {
    auto rules = OstrelSettings::factoryOstrelRules();
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(rules[0].id.uuidString(), "56B00000-0000-4000-8000-000000000001");
    EXPECT_EQ(rules[5].id.uuidString(), "56B00000-0000-4000-8000-000000000006");
    EXPECT_EQ(rules[0].aboveCelsius, 40);
    EXPECT_EQ(rules[0].percentage, 30);
    EXPECT_EQ(rules[5].percentage, 100);
    for (const auto& rule : rules) {
        EXPECT_EQ(rule.fan, "all");
        EXPECT_EQ(rule.source, "highestCPUGPU");
        EXPECT_EQ(rule.inclusiveThreshold, true);
    }
    EXPECT_EQ(rules, OstrelSettings::factoryOstrelRules());
}

TEST(OstrelSettings, NewRulesCarryDeclaredDefaultsAndDistinctIds) {
    FanRule a, b;
    EXPECT_NE(a.id, b.id);
    // Index 14 of the text form is the first character of the third group, where a UUID states its
    // version; 4 marks a random one.
    EXPECT_EQ(a.id.uuidString()[14], '4');
    EXPECT_EQ(a.fan, "all");
    EXPECT_EQ(a.percentage, 100);
    EXPECT_EQ(a.source, "highest");
    EXPECT_EQ(a.aboveCelsius, 80);
    EXPECT_EQ(a.inclusiveThreshold, std::nullopt);
}

// Missing keys, unknown raw values, wrong types and numbers out of range all throw. Null or absent
// optional values and unknown extra keys are accepted.
TEST(OstrelSettings, ReadingIsStrict) {
    const Json defaults = OstrelSettings().toJson();
    // Both helpers copy the default document first, so a case differs from a readable document in
    // exactly one key.
    auto without = [&](const char* key) {
        Json d = defaults;
        d.erase(key);
        return d;
    };
    auto with = [&](const char* key, Json value) {
        Json d = defaults;
        d[key] = std::move(value);
        return d;
    };
    EXPECT_THROW(OstrelSettings::fromJson(without("automaticDownloads")), json::JsonDecodeError);
    // Raw values are case-sensitive: the lower-case spelling is read without error further down.
    EXPECT_THROW(OstrelSettings::fromJson(with("runMode", "Background")), json::JsonDecodeError);
    EXPECT_THROW(OstrelSettings::fromJson(with("pollInterval", "1")), json::JsonDecodeError);
    // A fraction is refused rather than cut to 2.
    EXPECT_THROW(OstrelSettings::fromJson(with("ostrelProfileVersion", 2.5)), json::JsonDecodeError);
    // A plain conversion to unsigned would turn -1 into 4294967295, and 4294967296 in the next
    // case into 0. Both must fail instead of becoming another key.
    EXPECT_THROW(OstrelSettings::fromJson(with("mainShortcut", Json{{"keyCode", -1}, {"modifiers", 0}, {"label", ""}})),
                 json::JsonDecodeError);
    EXPECT_THROW(OstrelSettings::fromJson(
                     with("mainShortcut", Json{{"keyCode", 4294967296}, {"modifiers", 0}, {"label", ""}})),
                 json::JsonDecodeError);
    // One unreadable rule fails the whole document; it is not skipped.
    Json badRule = defaults;
    badRule["adapterRules"][0]["id"] = "not-a-uuid";
    EXPECT_THROW(OstrelSettings::fromJson(badRule), json::JsonDecodeError);
    EXPECT_THROW(OstrelSettings::fromJson(Json::array()), json::JsonDecodeError);

    EXPECT_EQ(OstrelSettings::fromJson(with("runMode", "background")).runMode, AppRunMode::background);
    OstrelSettings read = OstrelSettings::fromJson(with("menuAppearanceID", nullptr));
    EXPECT_EQ(read.menuAppearanceID, std::nullopt);
    // No default is filled in: the store's migration looks at the missing version.
    EXPECT_EQ(OstrelSettings::fromJson(without("ostrelProfileVersion")).ostrelProfileVersion, std::nullopt);
    EXPECT_NO_THROW(OstrelSettings::fromJson(with("somethingNewer", 1)));
}

// Normalizing turns the unset showExperimentalThermal into false. Once that field is unset again,
// equality proves that the default rules, their ids and the other fields were left alone.
TEST(OstrelSettings, DefaultNormalizedDiffersOnlyInExperimentalThermal) {
    OstrelSettings defaults;
    OstrelSettings normalized = defaults.normalized();
    EXPECT_EQ(normalized.showExperimentalThermal, false);
    normalized.showExperimentalThermal = std::nullopt;
    EXPECT_EQ(normalized, defaults);
}

struct RangeCase {
    const char* field;
    // A pointer to member lets one table cover several fields of type double; the field text
    // serves just the failure message.
    double OstrelSettings::*member;
    double input;
    double expected;
};

TEST(OstrelSettings, NormalizationBringsRealsIntoTheirRanges) {
    const RangeCase cases[] = {
        {"pollInterval", &OstrelSettings::pollInterval, 0.4, 1},
        {"pollInterval", &OstrelSettings::pollInterval, 2.5, 3},
        {"pollInterval", &OstrelSettings::pollInterval, 7, 5},
        {"pollInterval", &OstrelSettings::pollInterval, nan, 1},
        {"pollInterval", &OstrelSettings::pollInterval, -inf, 1},
        {"pollInterval", &OstrelSettings::pollInterval, 1.5, 2},
        {"pollInterval", &OstrelSettings::pollInterval, 5.49, 5},
        {"pollInterval", &OstrelSettings::pollInterval, -3, 1},
        {"logInterval", &OstrelSettings::logInterval, 0.7, 1},
        {"logInterval", &OstrelSettings::logInterval, 59.5, 60},
        {"logInterval", &OstrelSettings::logInterval, 120, 60},
        {"logInterval", &OstrelSettings::logInterval, inf, 30},
        {"logInterval", &OstrelSettings::logInterval, 60.4, 60},
        {"logInterval", &OstrelSettings::logInterval, 1.49, 1},
        {"fanRampSeconds", &OstrelSettings::fanRampSeconds, 0, 1},
        {"fanRampSeconds", &OstrelSettings::fanRampSeconds, 10.5, 11},
        {"fanRampSeconds", &OstrelSettings::fanRampSeconds, 500, 120},
        {"fanRampSeconds", &OstrelSettings::fanRampSeconds, nan, 5},
        {"fanRampSeconds", &OstrelSettings::fanRampSeconds, 119.5, 120},
        {"fanRampSeconds", &OstrelSettings::fanRampSeconds, 0.99, 1},
        {"cpuLimit", &OstrelSettings::cpuLimit, 39.5, 40},
        {"cpuLimit", &OstrelSettings::cpuLimit, 104.6, 104.6},
        {"cpuLimit", &OstrelSettings::cpuLimit, 200, 105},
        {"cpuLimit", &OstrelSettings::cpuLimit, nan, 90},
        {"anySensorLimit", &OstrelSettings::anySensorLimit, 40, 40},
        {"anySensorLimit", &OstrelSettings::anySensorLimit, 105, 105},
        {"anySensorLimit", &OstrelSettings::anySensorLimit, 105.0001, 105},
        {"anySensorLimit", &OstrelSettings::anySensorLimit, 39.9999, 40},
        {"anySensorLimit", &OstrelSettings::anySensorLimit, -inf, 90},
    };
    for (const auto& c : cases) {
        OstrelSettings s;
        s.*c.member = c.input;
        // Exact comparison works here because a result is a whole number, a bound or the untouched
        // input.
        EXPECT_EQ(s.normalized().*c.member, c.expected) << c.field << " " << c.input;
    }
}

// showExperimentalThermal copies showUnmapped only while it is unset. In the second half
// showUnmapped is still true, yet the explicit false survives. Sleep suspension is forced on
// whatever was stored.
TEST(OstrelSettings, NormalizationOfTextsAndFlags) {
    OstrelSettings s;
    s.updateFrequency = "daily";
    s.suspendFanControlDuringSleep = false;
    s.showUnmapped = true;
    OstrelSettings n = s.normalized();
    EXPECT_EQ(n.updateFrequency, "Daily");
    EXPECT_TRUE(n.suspendFanControlDuringSleep);
    EXPECT_EQ(n.showExperimentalThermal, true);
    s.updateFrequency = "Monthly";
    s.showExperimentalThermal = false;
    n = s.normalized();
    EXPECT_EQ(n.updateFrequency, "Monthly");
    EXPECT_EQ(n.showExperimentalThermal, false);
}

// Logging stays enabled only with a non-empty folder and at least one kind of row. An empty folder
// text becomes unset, but a real folder is kept even when logging is switched off.
TEST(OstrelSettings, ReadingLogNeedsAFolderAndARowKind) {
    struct Case {
        std::optional<std::string> folder;
        bool temperatures, fans;
        bool enabled;
        std::optional<std::string> folderAfter;
    };
    const Case cases[] = {
        {std::nullopt, true, true, false, std::nullopt}, {"", true, true, false, std::nullopt},
        {"/logs", false, false, false, "/logs"},         {"/logs", false, true, true, "/logs"},
        {"/logs", true, false, true, "/logs"},
    };
    for (const auto& c : cases) {
        OstrelSettings s;
        s.logEnabled = true;
        s.logDirectory = c.folder;
        s.logTemperatures = c.temperatures;
        s.logFanRPM = c.fans;
        OstrelSettings n = s.normalized();
        EXPECT_EQ(n.logEnabled, c.enabled) << c.folder.value_or("(none)");
        EXPECT_EQ(n.logDirectory, c.folderAfter);
    }
}

TEST(OstrelSettings, RuleListsAreCappedDeduplicatedAndClamped) {
    OstrelSettings s;
    s.adapterRules.assign(200, FanRule{});
    // assign() copies one rule 200 times, id included. Without fresh ids the duplicates would be
    // replaced and the check on the 128th id would fail.
    for (auto& rule : s.adapterRules) rule.id = newRuleId();
    const Uuid first128Last = s.adapterRules[127].id;
    s.batteryRules = {FanRule{}, FanRule{}, FanRule{}, FanRule{}};
    // Of two equal ids the first keeps its own and the later rule gets a new one, so bindings by
    // id stay unambiguous.
    s.batteryRules[1].id = s.batteryRules[0].id;
    s.batteryRules[0].percentage = 0;
    s.batteryRules[1].percentage = 150;
    // NaN falls back to the rule default of 80, while 20 is a real number and is clamped to 40.
    s.batteryRules[2].aboveCelsius = nan;
    s.batteryRules[3].aboveCelsius = 20;
    s.batteryRules[3].fan = "2";
    s.batteryRules[3].source = "sensor:Tp01";

    OstrelSettings n = s.normalized();
    ASSERT_EQ(n.adapterRules.size(), 128u);
    EXPECT_EQ(n.adapterRules.back().id, first128Last);
    ASSERT_EQ(n.batteryRules.size(), 4u);
    EXPECT_EQ(n.batteryRules[0].id, s.batteryRules[0].id);
    EXPECT_NE(n.batteryRules[1].id, s.batteryRules[0].id);
    // The set shows that the replacement id collides with no other rule in the list.
    std::set<Uuid> ids;
    for (const auto& rule : n.batteryRules) ids.insert(rule.id);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(n.batteryRules[0].percentage, 1);
    EXPECT_EQ(n.batteryRules[1].percentage, 100);
    EXPECT_EQ(n.batteryRules[2].aboveCelsius, 80);
    EXPECT_EQ(n.batteryRules[3].aboveCelsius, 40);
    EXPECT_EQ(n.batteryRules[3].fan, "2");
    EXPECT_EQ(n.batteryRules[3].source, "sensor:Tp01");
    // A normalized value is a fixed point, so the store settles after one extra step.
    EXPECT_EQ(n.normalized(), n);
}

// Fields are compared as doubles, so a value holding NaN does not even equal itself.
TEST(OstrelSettings, EqualityTreatsNotANumberAsUnequal) {
    OstrelSettings a;
    a.cpuLimit = nan;
    EXPECT_NE(a, a);
}

// A valid mode wins; otherwise the older id decides, so "Dark" with "iceBlue" gives light. For
// each side an unset or unknown id falls back to the older one if that suits the side: "bogus"
// with "obsidian" gives a dark side of obsidian. A known theme of the wrong side gives system
// without that fallback, as "midnight" does on the light side.
TEST(OstrelSettings, ThemeHelpers) {
    struct Case {
        std::optional<std::string> mode, light, dark, older;
        MenuAppearanceMode expectedMode;
        MenuAppearance expectedLight, expectedDark;
    };
    using A = MenuAppearance;
    using M = MenuAppearanceMode;
    const auto none = std::nullopt;
    const Case cases[] = {
        {none, none, none, none, M::automatic, A::system, A::system},
        {none, none, none, "graphite", M::dark, A::system, A::graphite},
        {none, none, none, "iceBlue", M::light, A::iceBlue, A::system},
        {none, none, none, "system", M::automatic, A::system, A::system},
        {none, none, none, "nothing", M::automatic, A::system, A::system},
        {"Dark", none, none, "iceBlue", M::light, A::iceBlue, A::system},
        {"light", "midnight", none, "iceBlue", M::light, A::system, A::system},
        {"dark", none, "milkGlass", "obsidian", M::dark, A::system, A::system},
        {"automatic", "bogus", "bogus", "obsidian", M::automatic, A::system, A::obsidian},
        {"automatic", "smokeGlass", "darkSlate", none, M::automatic, A::smokeGlass, A::darkSlate},
    };
    for (const auto& c : cases) {
        OstrelSettings s;
        s.menuAppearanceModeID = c.mode;
        s.lightMenuAppearanceID = c.light;
        s.darkMenuAppearanceID = c.dark;
        s.menuAppearanceID = c.older;
        SCOPED_TRACE(c.older.value_or("-") + "/" + c.light.value_or("-") + "/" + c.dark.value_or("-"));
        EXPECT_EQ(s.menuAppearanceMode(), c.expectedMode);
        EXPECT_EQ(s.lightMenuAppearance(), c.expectedLight);
        EXPECT_EQ(s.darkMenuAppearance(), c.expectedDark);
    }
}

// The second argument, when set, beats everything. Next comes a light or dark mode, and the first
// argument counts only in automatic mode.
TEST(OstrelSettings, MenuUsesDark) {
    OstrelSettings s;
    EXPECT_FALSE(s.menuUsesDark(true, false));
    EXPECT_TRUE(s.menuUsesDark(true, std::nullopt));
    EXPECT_FALSE(s.menuUsesDark(false, std::nullopt));
    s.menuAppearanceModeID = "light";
    EXPECT_FALSE(s.menuUsesDark(true, std::nullopt));
    EXPECT_TRUE(s.menuUsesDark(false, true));
    s.menuAppearanceModeID = "dark";
    EXPECT_TRUE(s.menuUsesDark(false, std::nullopt));
}

// The titles double as raw values, so rewording a tab also changes what fromRawValue accepts.
TEST(OstrelSettings, SettingsTabsUseTheirTitlesAsRawValues) {
    EXPECT_EQ(rawValue(SettingsTab::menuBar), "Menu Bar");
    EXPECT_EQ(fromRawValue<SettingsTab>("Appearance"), SettingsTab::appearance);
    EXPECT_EQ(allCases<SettingsTab>().size(), 8u);
}

} // namespace
} // namespace ostrel
