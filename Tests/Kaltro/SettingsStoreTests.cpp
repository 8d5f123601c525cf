/*
 * Runs SettingsStore mostly over in-memory defaults and compares what it holds with what it writes
 * back. A test seeds the defaults first, because the store loads, repairs and migrates the
 * document while it is constructed; changes are then made through setValue and checked in the
 * value, the stored JSON and the count of writes. The constructor's first flag allows activation
 * on first launch, and the second lets loading write its repairs and migrations at once. Reading
 * setCount just before an action shows whether that action wrote anything.
 */
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "RecordedFailures.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <thread>
#include <unistd.h>

namespace ostrel {
namespace {

using json::Json;
using platform::DefaultsData;
using platform::MemoryDefaults;

// Gives the document the form the store reads, the bytes of its JSON text, so tests can seed the
// defaults without going through a store.
DefaultsData bytesOf(const Json& document) {
    std::string text = json::dump(document);
    return DefaultsData(text.begin(), text.end());
}

Json storedDocument(const MemoryDefaults& defaults) {
    auto data = defaults.data(SettingsStore::settingsKey);
    // With no data under the key the result is JSON null, so a missing document shows up in the
    // caller's comparison.
    if (!data) return nullptr;
    return json::parse(std::span<const std::uint8_t>(*data));
}

std::vector<FanRule> table(std::initializer_list<FactoryStep> steps) {
    std::vector<FanRule> rules;
    for (const auto& step : steps)
        rules.push_back(FanRule{newRuleId(), "all", step.percentage, "highestCPUGPU", step.threshold, true});
    return rules;
}

// The two tables differ only in the second number of their first three steps (40, 50, 65 against
// 50, 60, 70). The last two steps are equal, so a comparison has to cover the whole table to tell
// the versions apart.
const std::initializer_list<FactoryStep> versionOne{{50, 40}, {60, 50}, {70, 65}, {80, 80}, {85, 100}};
const std::initializer_list<FactoryStep> versionTwo{{50, 50}, {60, 60}, {70, 70}, {80, 80}, {85, 100}};

class SettingsStoreTest : public ::testing::Test {
protected:
    // Writes straight to the defaults, so it has to run before the store is constructed. It is a
    // write of its own, which is why tests read setCount after calling it.
    void storeDocument(const OstrelSettings& settings, std::function<void(Json&)> edit = {}) {
        Json document = settings.toJson();
        if (edit) edit(document);
        defaults.set(SettingsStore::settingsKey, bytesOf(document));
    }

    MemoryDefaults defaults;
    // Collects the failures recorded during a test; a loop that expects exactly one message per
    // round has to clear it first.
    testing::RecordedFailures recorded;
};

TEST_F(SettingsStoreTest, EmptyDefaultsStartFromDefaultsAndWriteThem) {
    SettingsStore store(defaults, false, true);
    OstrelSettings expected;
    // Loading gives this optional flag a definite value, false here. A later test shows it
    // becoming true when the document leaves it out and showUnmapped is on.
    expected.showExperimentalThermal = false;
    EXPECT_EQ(store.value(), expected);
    EXPECT_EQ(store.selectedTab(), SettingsTab::application);
    EXPECT_FALSE(store.shouldActivateOstrelOnFirstLaunch());
    EXPECT_EQ(OstrelSettings::fromJson(storedDocument(defaults)), expected);
    // Activation was not allowed, so the first launch is not marked as seen either.
    EXPECT_FALSE(defaults.object(SettingsStore::seenKey));
}

TEST_F(SettingsStoreTest, OlderSampleIntervalIsUsedOnlyWithoutADocument) {
    // The old value is rounded and kept within 1 to 5: 2.6 becomes 3, 0.2 becomes 1 and 9 becomes
    // 5. Infinity gives 1 and not 5, so a value that is not finite falls back to the default
    // instead of being cut to the upper end.
    const std::pair<double, double> cases[] = {{2.6, 3}, {0.2, 1}, {9, 5}, {std::numeric_limits<double>::infinity(), 1}};
    for (auto [stored, expected] : cases) {
        MemoryDefaults fresh;
        fresh.set(SettingsStore::sampleIntervalKey, stored);
        EXPECT_EQ(SettingsStore(fresh, false, true).value().pollInterval, expected) << stored;
    }
    MemoryDefaults text;
    // A value of the wrong type also gives the default of 1.
    text.set(SettingsStore::sampleIntervalKey, std::string("fast"));
    EXPECT_EQ(SettingsStore(text, false, true).value().pollInterval, 1);

    OstrelSettings settings;
    settings.pollInterval = 2;
    storeDocument(settings);
    // Both sources are present now, and the document's 2 has to win over the older key's 4.
    defaults.set(SettingsStore::sampleIntervalKey, 4.0);
    EXPECT_EQ(SettingsStore(defaults, false, true).value().pollInterval, 2);
}

TEST_F(SettingsStoreTest, DamagedDocumentIsKeptAndRecordedBeforeDefaultsReplaceIt) {
    // Two kinds of damage: well-formed JSON that lacks a required key, and bytes that are not JSON
    // at all. Both have to take the same path.
    const std::vector<DefaultsData> damaged = {
        [] {
            Json d = OstrelSettings().toJson();
            d.erase("automaticDownloads");
            return bytesOf(d);
        }(),
        DefaultsData{'{', 'n', 'o'},
    };
    for (const auto& document : damaged) {
        MemoryDefaults fresh;
        fresh.set(SettingsStore::settingsKey, document);
        recorded.messages.clear();
        SettingsStore store(fresh, false, true);
        EXPECT_EQ(store.value().automaticDownloads, false);
        // The original bytes have to be under the second key unchanged, because the settings key
        // already holds the defaults that replaced them.
        EXPECT_EQ(fresh.data(SettingsStore::unreadableSettingsKey), document);
        EXPECT_EQ(OstrelSettings::fromJson(storedDocument(fresh)), store.value());
        ASSERT_EQ(recorded.messages.size(), 1u);
        EXPECT_NE(recorded.messages[0].find("Operation failed: settings document unreadable"), std::string::npos);
    }
}

TEST_F(SettingsStoreTest, ADefaultsFileThatCannotBeReadIsRecorded) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("ostrel-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "domain.json") << "{ damaged";
    {
        // This block ends the store and its file defaults before the damaged copy is read and the
        // folder is removed.
        platform::FileDefaults file("domain", folder);
        SettingsStore store(file, false, true);
        ASSERT_EQ(recorded.messages.size(), 1u);
        EXPECT_NE(recorded.messages[0].find("defaults unreadable, defaults used: defaults file"), std::string::npos);
    }
    std::ifstream kept(folder / "domain.json.damaged");
    // The unreadable file is kept under an added ".damaged" suffix with its text as it was.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{ damaged");
    std::filesystem::remove_all(folder);
}

TEST_F(SettingsStoreTest, DamagedDocumentSurvivesADiagnosticStartUntilTheFirstChange) {
    // A string where data is expected counts as damage too. With the last flag false, loading must
    // neither replace the value nor copy it aside.
    defaults.set(SettingsStore::settingsKey, std::string("not data"));
    SettingsStore store(defaults, false, false);
    EXPECT_EQ(defaults.object(SettingsStore::settingsKey), platform::DefaultsValue(std::string("not data")));
    EXPECT_FALSE(defaults.object(SettingsStore::unreadableSettingsKey));

    OstrelSettings next = store.value();
    next.shorterTitles = true;
    // The first change is about to overwrite the damaged value, so this is the moment it has to be
    // copied to the second key.
    store.setValue(next);
    EXPECT_EQ(defaults.object(SettingsStore::unreadableSettingsKey), platform::DefaultsValue(std::string("not data")));
    EXPECT_EQ(storedDocument(defaults).at("shorterTitles"), true);
}

TEST_F(SettingsStoreTest, DocumentWithoutVersionGetsFactoryRulesForEmptyLists) {
    OstrelSettings settings;
    // One list is empty and the other holds three plain rules. Only the empty one may be filled,
    // since rules that are present may be the user's own.
    settings.adapterRules.clear();
    settings.batteryRules = {FanRule{}, FanRule{}, FanRule{}};
    settings.ostrelProfileVersion = std::nullopt;
    settings.showExperimentalThermal = true;
    storeDocument(settings);
    SettingsStore store(defaults, false, true);
    EXPECT_EQ(store.value().adapterRules, OstrelSettings::factoryOstrelRules());
    EXPECT_EQ(store.value().batteryRules, settings.batteryRules);
    EXPECT_EQ(store.value().ostrelProfileVersion, 3);
    EXPECT_EQ(storedDocument(defaults).at("ostrelProfileVersion"), 3);
}

TEST_F(SettingsStoreTest, OlderFactoryTablesAreMigrated) {
    // The fixed seed gives the same order on each run, so a failure can be repeated.
    std::mt19937 shuffle(7);
    struct Case {
        const char* what;
        std::int64_t version;
        std::vector<FanRule> adapter;
        std::vector<FanRule> battery;
        bool adapterMigrated;
        bool batteryMigrated;
        std::int64_t versionAfter;
    };
    auto shuffled = table(versionOne);
    std::shuffle(shuffled.begin(), shuffled.end(), shuffle);
    auto notInclusive = table(versionTwo);
    // One rule without the inclusive flag is enough to make the table differ from the factory one.
    notInclusive[2].inclusiveThreshold = std::nullopt;
    auto sixRules = table(versionTwo);
    // Five matching rules and a sixth are no longer the factory table, so the list has to stay.
    sixRules.push_back(FanRule{});
    // The stored version picks the table to compare with: 1 uses the first, 2 and 0 use the
    // second. Each list is judged alone, so in the first row the adapter list is replaced while
    // the battery list, a second-version table under version 1, stays. Versions below 3 end at 3
    // even when neither list was replaced; 5 remains 5.
    const Case cases[] = {
        {"v1 table shuffled; v2 table stays", 1, shuffled, table(versionTwo), true, false, 3},
        {"v2 table", 2, table(versionTwo), table(versionTwo), true, true, 3},
        {"v0 compares with v2", 0, table(versionTwo), table(versionOne), true, false, 3},
        {"threshold not inclusive", 2, notInclusive, sixRules, false, false, 3},
        {"newer version untouched", 5, table(versionTwo), table(versionTwo), false, false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDefaults fresh;
        OstrelSettings settings;
        settings.ostrelProfileVersion = c.version;
        settings.adapterRules = c.adapter;
        settings.batteryRules = c.battery;
        settings.showExperimentalThermal = false;
        fresh.set(SettingsStore::settingsKey, bytesOf(settings.toJson()));
        SettingsStore store(fresh, false, true);
        // A list that was not migrated is compared with the one that went in, so a partial change
        // would also fail.
        EXPECT_EQ(store.value().adapterRules, c.adapterMigrated ? OstrelSettings::factoryOstrelRules() : c.adapter);
        EXPECT_EQ(store.value().batteryRules, c.batteryMigrated ? OstrelSettings::factoryOstrelRules() : c.battery);
        EXPECT_EQ(store.value().ostrelProfileVersion, c.versionAfter);
    }
}

TEST_F(SettingsStoreTest, CurrentDocumentIsWrittenOnlyWhenSomethingWasMigrated) {
    OstrelSettings settings;
    settings.showExperimentalThermal = false;
    storeDocument(settings);
    int writes = defaults.setCount();
    // The temporary store loads and is gone again within this line, which leaves loading as the
    // only thing that could have written.
    SettingsStore(defaults, false, true);
    EXPECT_EQ(defaults.setCount(), writes);

    settings.showUnmapped = true;
    settings.showExperimentalThermal = std::nullopt;
    storeDocument(settings);
    writes = defaults.setCount();
    SettingsStore store(defaults, false, true);
    EXPECT_EQ(store.value().showExperimentalThermal, true);
    // Filling in the missing flag counts as a migration and costs exactly one write.
    EXPECT_EQ(defaults.setCount(), writes + 1);
    EXPECT_EQ(storedDocument(defaults).at("showExperimentalThermal"), true);
}

TEST_F(SettingsStoreTest, WithoutPersistMigrationOnlyLaterChangesAreWritten) {
    OstrelSettings settings;
    settings.ostrelProfileVersion = std::nullopt;
    storeDocument(settings);
    int writes = defaults.setCount();
    SettingsStore store(defaults, false, false);
    // The migration is made in memory, but the defaults stay untouched until a change is assigned.
    EXPECT_EQ(store.value().ostrelProfileVersion, 3);
    EXPECT_EQ(defaults.setCount(), writes);

    OstrelSettings next = store.value();
    next.cpuLimit = 80;
    store.setValue(next);
    EXPECT_EQ(defaults.setCount(), writes + 1);
    EXPECT_EQ(storedDocument(defaults).at("cpuLimit"), 80.0);
}

TEST_F(SettingsStoreTest, AssignmentsPublishNormalizeAndWriteRealChanges) {
    SettingsStore store(defaults, false, true);
    std::vector<OstrelSettings> seen;
    std::vector<double> heldWhenTold;
    // Records the value passed to the observer beside the one the store holds at that moment,
    // which shows whether the call comes before or after the assignment.
    int token = store.observeValue([&](const OstrelSettings& next) {
        seen.push_back(next);
        heldWhenTold.push_back(store.value().pollInterval);
    });
    int writes = defaults.setCount();

    // Assigning an equal value must not write; the observer has been called once by this point.
    store.setValue(store.value());
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(defaults.setCount(), writes);

    OstrelSettings next = store.value();
    next.pollInterval = 9;
    store.setValue(next);
    // Assigning 9 notifies twice: first with 9 while the store still holds 1, then with the
    // corrected 5 while it holds 9. Only the corrected value reaches the defaults, in a single
    // write.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].pollInterval, 9);
    EXPECT_EQ(seen[2].pollInterval, 5);
    EXPECT_EQ(heldWhenTold[1], 1); // observers are told before the change
    EXPECT_EQ(heldWhenTold[2], 9);
    EXPECT_EQ(store.value().pollInterval, 5);
    EXPECT_EQ(storedDocument(defaults).at("pollInterval"), 5.0);
    EXPECT_EQ(defaults.setCount(), writes + 1);

    // A correction that lands back on the stored value is still written.
    writes = defaults.setCount();
    next = store.value();
    // 5.2 is rounded to 5, which is what was stored already. The assignment still differed from
    // the held value, so it is written and published twice more, bringing the observer to five
    // calls.
    next.pollInterval = 5.2;
    store.setValue(next);
    EXPECT_EQ(store.value().pollInterval, 5);
    EXPECT_EQ(defaults.setCount(), writes + 1);

    store.removeObserver(token);
    next.shorterTitles = true;
    store.setValue(next);
    // The count stays at five because the observer was removed before this change.
    EXPECT_EQ(seen.size(), 5u);
}

TEST_F(SettingsStoreTest, RestoreDefaultsResetsOnlyTheFanRuleSettings) {
    SettingsStore store(defaults, false, true);
    // Each field set here differs from what the restore would give it, so the checks below can
    // tell a reset field from a kept one.
    OstrelSettings custom = store.value();
    custom.lightMenuAppearanceID = "iceBlue";
    custom.cpuLimit = 70;
    custom.anySensorLimit = 99;
    custom.adapterRules = {FanRule{}};
    custom.batteryRules.clear();
    custom.fanRampSeconds = 30;
    custom.ostrelProfileVersion = 7;
    store.setValue(custom);
    // Observing starts after the custom values are assigned, so their notifications are not in the
    // count.
    int changes = 0;
    store.observeValue([&](const OstrelSettings&) { ++changes; });

    store.restoreOstrelDefaults();
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(store.value().lightMenuAppearanceID, "iceBlue");
    EXPECT_EQ(store.value().cpuLimit, 70);
    EXPECT_EQ(store.value().anySensorLimit, 99);
    EXPECT_EQ(store.value().adapterRules, OstrelSettings::factoryOstrelRules());
    EXPECT_EQ(store.value().batteryRules, OstrelSettings::factoryOstrelRules());
    EXPECT_EQ(store.value().fanRampSeconds, 5);
    EXPECT_EQ(store.value().ostrelProfileVersion, 3);
    EXPECT_EQ(OstrelSettings::fromJson(storedDocument(defaults)), store.value());
}

TEST_F(SettingsStoreTest, FirstLaunchFlags) {
    {
        SettingsStore store(defaults, true, true);
        // Nothing was marked as seen yet, so this start sets both flags: seen, and pending until
        // the activation is consumed.
        EXPECT_TRUE(store.shouldActivateOstrelOnFirstLaunch());
        EXPECT_TRUE(defaults.boolValue(SettingsStore::seenKey));
        EXPECT_TRUE(defaults.boolValue(SettingsStore::pendingKey));
    }
    {
        SettingsStore store(defaults, true, true);
        // The first store never consumed the activation, so the pending flag carries it over to
        // this start. Consuming it works once and then returns false.
        EXPECT_TRUE(store.shouldActivateOstrelOnFirstLaunch());
        EXPECT_TRUE(store.consumeFirstLaunchOstrel());
        EXPECT_FALSE(store.consumeFirstLaunchOstrel());
    }
    SettingsStore store(defaults, true, true);
    // Seen is set and pending is cleared by now, so later starts do not ask again.
    EXPECT_FALSE(store.shouldActivateOstrelOnFirstLaunch());

    // Without activation allowed no flag is written, but a pending one is still consumed.
    MemoryDefaults older;
    older.set(SettingsStore::pendingKey, true);
    // Makes synchronizing report failure, so consuming has to return false although the flag is
    // cleared in memory.
    older.setSynchronizeResult(false);
    SettingsStore app(older, false, true);
    EXPECT_FALSE(app.shouldActivateOstrelOnFirstLaunch());
    EXPECT_FALSE(older.object(SettingsStore::seenKey));
    EXPECT_FALSE(app.consumeFirstLaunchOstrel()); // cleared, but the disk write failed
    EXPECT_FALSE(older.boolValue(SettingsStore::pendingKey));
}

TEST_F(SettingsStoreTest, SelectedTabIsPublishedAndNotPersisted) {
    SettingsStore store(defaults, false, true);
    std::vector<SettingsTab> seen;
    store.observeSelectedTab([&](SettingsTab tab) { seen.push_back(tab); });
    // Counted after the store is built, so that the write made while loading the empty defaults is
    // not mistaken for one caused by the tab.
    int writes = defaults.setCount();
    store.setSelectedTab(SettingsTab::fan);
    EXPECT_EQ(store.selectedTab(), SettingsTab::fan);
    EXPECT_EQ(seen, std::vector<SettingsTab>{SettingsTab::fan});
    EXPECT_EQ(defaults.setCount(), writes);
}

// The store belongs to the main thread: in a development build a change or an observer coming from
// another thread ends the process at once, naming the function and the thread.
TEST_F(SettingsStoreTest, CallsFromAnotherThreadEndTheDevelopmentBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "checked only in development builds";
#else
    // The threadsafe style starts the test program anew for each death test instead of only
    // forking, which matters when the tested statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SettingsStore store(defaults, false, true);
    // Runs the call on a thread with a known name, which the expected messages look for. The join
    // is needed because destroying a thread that is still joinable would itself end the process.
    const auto fromAnotherThread = [&](const std::function<void()>& call) {
        std::thread thread([&] {
            ::pthread_setname_np(::pthread_self(), "Store.Tests");
            call();
        });
        thread.join();
    };
    // The call dies in a child process, so the store in this process is unchanged and can be used
    // again at the end of the test.
    EXPECT_DEATH(fromAnotherThread([&] { store.setValue(OstrelSettings{}); }), "assign.*\"Store.Tests\"");
    EXPECT_DEATH(fromAnotherThread([&] { store.observeValue([](const OstrelSettings&) {}); }),
                 "observeValue.*\"Store.Tests\"");
    EXPECT_DEATH(fromAnotherThread([&] { store.setSelectedTab(SettingsTab::fan); }), "setSelectedTab");
    store.setSelectedTab(SettingsTab::fan); // and on the main thread it goes on
    EXPECT_EQ(store.selectedTab(), SettingsTab::fan);
#endif
}

} // namespace
} // namespace ostrel
