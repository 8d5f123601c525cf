/*
 * Drives the monitor store through StoreFixture, with made-up samples, a settable clock and a fake
 * daemon in place of the real ones. A test stores settings first, because the store reads them
 * while it is built, then creates it with make() or makeLive(), acts on it and checks what it
 * publishes. Sampling work runs on the telemetry queue and its results come back on the main
 * queue, so tests wait for the first and then drain the second. Loops that build several stores
 * often drop one and drain again, so that leftovers do not reach the next case.
 */
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include "FanCore/IndependentProviders.hpp"
#include "Kaltro/Core/OstrelStartupContext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <set>

namespace ostrel::testing {
namespace {

using StoreTest = StoreFixture;

// Comparing sets of ids leaves the order of the rows out of the test.
std::set<std::string> idSet(const std::vector<MenuTemperatureRow>& rows) {
    std::set<std::string> out;
    for (const auto& row : rows) out.insert(row.id);
    return out;
}

// The preview variable counts when it is exactly "1", so "0" and "1 " with a trailing space do
// not. An argument counts when it starts with two dashes: "--" alone is enough, while "-v" is not.
TEST(OstrelStartupContextTest, AnySwitchOrAPreviewHostMakesTheStartDiagnostic) {
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        bool diagnostic;
    };
    const std::vector<Case> cases{
        {{"/Applications/Ostrel.app/Contents/MacOS/Kaltro"}, {}, false},
        {{"Kaltro"}, {{"XCODE_RUNNING_FOR_PREVIEWS", "1"}}, true},
        {{"Kaltro"}, {{"XCODE_RUNNING_FOR_PREVIEWS", "0"}}, false},
        {{"Kaltro"}, {{"XCODE_RUNNING_FOR_PREVIEWS", "1 "}}, false},
        {{"Kaltro", "-v"}, {}, false},
        {{"Kaltro", "--legacy-ui-preview"}, {}, true},
        {{"Kaltro", "--verify-launch", "/tmp/report"}, {}, true},
        {{"--"}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        EXPECT_EQ(OstrelStartupContext::isDiagnostic(c.arguments, c.environment), c.diagnostic);
    }
}

TEST_F(StoreTest, IntervalIsAWholeOneToFiveSecondsWrittenToTheDefaultsAndTheSettings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The value is rounded and then held to 1 through 5: 0.4 gives 1, 2.5 goes up to 3 and 7 comes
    // down to 5. NaN has its own case because it compares false with both bounds and could slip
    // through a plain clamp; it must end as 1.
    const std::vector<std::pair<double, double>> cases{{0.4, 1}, {2.5, 3}, {7, 5}, {-3, 1}, {nan, 1}, {4, 4}};
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        make();
        store->setInterval(given);
        EXPECT_EQ(store->interval(), expected);
        EXPECT_EQ(store->settings().value().pollInterval, expected);
        EXPECT_EQ(defaults.doubleValue(SettingsStore::sampleIntervalKey), expected);
    }

    // At construction the stored poll interval wins over the initial 2 s and is written back.
    OstrelSettings settings;
    settings.pollInterval = 3;
    storeSettings(settings);
    // The defaults hold 1 while the settings hold 3, so the checks below show which source wins
    // and that the losing one is overwritten.
    defaults.set(SettingsStore::sampleIntervalKey, 1.0);
    make();
    EXPECT_EQ(store->interval(), 3);
    EXPECT_EQ(defaults.doubleValue(SettingsStore::sampleIntervalKey), 3);
}

TEST_F(StoreTest, ReadingsAreFreshForThreeIntervalsAndAtLeastEightSecondsNeverFromTheFuture) {
    struct Case {
        double interval;
        double age;
        bool fresh;
    };
    // The limit is the larger of 8 s and three intervals, and the limit itself still counts as
    // fresh. At 1 s three intervals are just 3 s, so 8 applies; at 4 s the limit is 12 and at 5 s
    // it is 15. The age of -0.5 asks about a moment before the sample was taken.
    const std::vector<Case> cases{{1, 8.0, true},   {1, 8.1, false}, {4, 12.0, true},
                                  {4, 12.1, false}, {5, 15.0, true}, {1, -0.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + " s, " + std::to_string(c.age) + " s old");
        OstrelSettings settings;
        settings.pollInterval = c.interval;
        storeSettings(settings);
        make({snapshotAt(clock.wall())});
        // The age moves the moment being asked about, not the clock, so the sample keeps its date.
        EXPECT_EQ(store->isFresh(addingSeconds(clock.wall(), c.age)), c.fresh);
    }

    make();
    EXPECT_FALSE(store->isFresh(clock.wall())) << "the placeholder before the first sample";
    TelemetrySnapshot failed = snapshotAt(clock.wall());
    failed.error = "SMC unavailable";
    make({failed});
    EXPECT_FALSE(store->isFresh(clock.wall())) << "a sample with an error";
    // This sample would be fresh at its own date, so the pause alone decides the result.
    make({snapshotAt(clock.wall())});
    store->toggleMonitoring();
    EXPECT_FALSE(store->isFresh(clock.wall())) << "paused";
}

// One sample is held on the real telemetry queue while the store pauses, sleeps or rescans;
// when it completes it must reach nothing.
TEST_F(StoreTest, ATickCompletingAfterAPauseSleepOrRescanIsDropped) {
    const std::vector<std::pair<std::string, std::function<void()>>> interruptions{
        {"pause", [this] { store->toggleMonitoring(); }},
        {"sleep",
         [this] {
             willSleep();
             drain();
         }},
        {"rescan", [this] { store->rescan(); }},
    };
    for (const auto& [name, interrupt] : interruptions) {
        SCOPED_TRACE(name);
        std::promise<void> started;
        std::promise<void> release;
        // The sampler lambda has to be copyable to be held in a std::function, and a plain
        // std::future is not, so the wait goes through a shared one.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> calls{0};
        // A date of its own lets the history check below tell the held sample from later ones.
        const Date staleDate = addingSeconds(clock.wall(), -1);
        // The first call reports that it has begun and then blocks until released. Later calls
        // return at once with another model, so sampling that resumes after a rescan is not
        // mistaken for the stale result.
        make({}, true, [&, released] {
            if (calls++ == 0) {
                started.set_value();
                released.wait();
                return snapshotAt(staleDate, {reading("TC0P", SensorGroup::cpu, 70)}, {fan(0, 1800)}, "stale");
            }
            return snapshotAt(clock.wall(), {}, {}, "later");
        });
        // Without this wait the interruption could come before the sample had begun, and nothing
        // would be in flight to drop.
        started.get_future().wait();
        interrupt();
        release.set_value();
        // The empty block returns once the held sample has finished on the queue. Draining before
        // that could miss its completion, and the checks would pass without testing anything.
        store->telemetryQueue().sync([] {});
        drain();

        EXPECT_NE(store->snapshot().model, "stale");
        EXPECT_EQ(store->peaks().count("TC0P"), 0u);
        for (const HistoryPoint& point : store->history().points()) EXPECT_NE(point.date, staleDate);
        // The sampler refers to locals of this iteration, so the store is dropped before they go
        // out of scope.
        store.reset();
        drain();
    }
}

TEST_F(StoreTest, PeaksKeepTheHighestValidTemperaturePerSensor) {
    const Date at = clock.wall();
    make({snapshotAt(at, {reading("TC0P", SensorGroup::cpu, 50), reading("TG0P", SensorGroup::gpu, 60),
                          reading("TB0T", SensorGroup::battery, 99, ReadingQuality::cached),
                          reading("Ts0P", SensorGroup::other, std::nullopt)}),
          snapshotAt(addingSeconds(at, 1), {reading("TC0P", SensorGroup::cpu, 40), reading("TG0P", SensorGroup::gpu, 70),
                                            reading("TB0T", SensorGroup::battery, 120, ReadingQuality::invalid)})});
    // TC0P keeps 50 although 40 follows, and TG0P rises from 60 to 70. The cached 99 and the
    // invalid 120 do not count, and a reading without a value leaves no entry.
    EXPECT_EQ(store->peaks(), (std::map<std::string, double>{{"TC0P", 50}, {"TG0P", 70}}));
    EXPECT_EQ(store->history().points().size(), 2u);
}

TEST_F(StoreTest, SettingsChangesDoOnlyTheWorkTheyNeed) {
    // The three flags are the expected effects of an edit: observers are told, sampling starts
    // over under a new generation, and fan control receives the new settings.
    struct Case {
        std::string name;
        std::function<void(OstrelSettings&)> edit;
        bool notice;
        bool restart;
        bool fanControlSees;
    };
    const std::vector<Case> cases{
        {"preferred preset", [](OstrelSettings& s) { s.preferredFanPresetID = "50%"; }, false, false, false},
        {"unmapped switches",
         [](OstrelSettings& s) {
             s.showUnmapped = true;
             s.showExperimentalThermal = true;
         },
         true, false, false},
        {"menu appearance", [](OstrelSettings& s) { s.menuAppearanceModeID = "dark"; }, true, false, false},
        {"status source", [](OstrelSettings& s) { s.primarySource = "highestGPU"; }, true, false, true},
        {"smart temperatures", [](OstrelSettings& s) { s.smartTemperatures = false; }, true, true, true},
        {"poll interval", [](OstrelSettings& s) { s.pollInterval = 3; }, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        const std::uint64_t generation = store->generation();
        const OstrelSettings before = store->fanControl().settings();
        // Counting begins after the store is built, so notices from its construction are left out.
        // The reference keeps following the fixture's counter.
        int& seen = countNotices();
        change(c.edit);
        EXPECT_EQ(seen > 0, c.notice);
        EXPECT_EQ(store->generation() != generation, c.restart);
        EXPECT_EQ(store->fanControl().settings() == store->settings().value(), c.fanControlSees);
        if (!c.fanControlSees) {
            // Being different from the new settings is not enough: fan control must still hold
            // exactly what it had before the edit.
            EXPECT_EQ(store->fanControl().settings(), before);
        }
        EXPECT_EQ(store->showUnmapped(), store->settings().value().showUnmapped);
        store.reset();
        drain();
    }
}

// The edit asks for logging with both of its contents off, and the store corrects that combination
// before keeping it.
TEST_F(StoreTest, LoggingWithNothingToLogIsSwitchedOff) {
    make();
    change([](OstrelSettings& s) {
        s.logEnabled = true;
        s.logTemperatures = false;
        s.logFanRPM = false;
    });
    EXPECT_FALSE(store->settings().value().logEnabled);
}

TEST_F(StoreTest, RunModeChangesTheActivationPolicyOnlyOnceServicesStarted) {
    make();
    change([](OstrelSettings& s) { s.runMode = AppRunMode::normal; });
    // The new mode is stored, but neither the policy nor the window is touched yet.
    EXPECT_TRUE(policies.empty());
    EXPECT_EQ(windowRaised, 0);

    store->startServices();
    change([](OstrelSettings& s) { s.runMode = AppRunMode::background; });
    change([](OstrelSettings& s) { s.runMode = AppRunMode::normal; });
    // Two entries for two edits also show that starting the services added no policy change here.
    // Of the two modes, only the return to normal raises the window.
    EXPECT_EQ(policies, (std::vector<AppRunMode>{AppRunMode::background, AppRunMode::normal}));
    EXPECT_EQ(windowRaised, 1);

    // The router's hook, once installed, is what brings the main window forward.
    int opened = 0;
    store->openMainWindowAction = [&] { ++opened; };
    change([](OstrelSettings& s) { s.runMode = AppRunMode::background; });
    change([](OstrelSettings& s) { s.runMode = AppRunMode::normal; });
    EXPECT_EQ(opened, 1);
    // The hook replaces the default way of raising the window, so this count stays where it was.
    EXPECT_EQ(windowRaised, 1);
}

TEST_F(StoreTest, SleepStopsSamplingAndWakeResetsTheReaderEvenWhilePaused) {
    make({}, true);
    EXPECT_TRUE(store->sampling());
    willSleep();
    drain();
    EXPECT_FALSE(store->sampling());
    didWake();
    drain();
    EXPECT_TRUE(store->sampling());

    // The second round sleeps and wakes while paused. The reader is still reset, which makes two
    // resets in all, but waking must not undo the user's pause.
    store->toggleMonitoring();
    willSleep();
    drain();
    didWake();
    drain();
    // The reset runs on the telemetry queue, so the count is read after that queue has caught up.
    store->telemetryQueue().sync([] {});
    EXPECT_EQ(wakeResets.load(), 2);
    EXPECT_FALSE(store->sampling());
    EXPECT_FALSE(store->monitoring());
}

TEST_F(StoreTest, AStoredStartupPresetIsPendingOnlyWhenNotSystem) {
    // A preset is pending when its stored id is a known one other than "System". The id has to
    // match exactly, so "75 %" with a space is treated like no preset.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{{"50%", true},
                                                                         {"Ostrel", true},
                                                                         {"System", false},
                                                                         {std::nullopt, false},
                                                                         {"75 %", false}};
    for (const auto& [preset, pending] : cases) {
        SCOPED_TRACE(preset.value_or("absent"));
        OstrelSettings settings;
        settings.preferredFanPresetID = preset;
        storeSettings(settings);
        makeLive();
        EXPECT_EQ(store->pendingStartupOstrel(), pending);
        store.reset();
        drain();
    }

    // The unit-test forms never read it.
    make();
    EXPECT_FALSE(store->pendingStartupOstrel());
}

TEST_F(StoreTest, SleepToggleOrResetClearsThePendingStartupPreset) {
    const std::vector<std::pair<std::string, std::function<void()>>> actions{
        {"sleep",
         [this] {
             willSleep();
             drain();
         }},
        {"toggle", [this] { store->toggleMonitoring(); }},
        {"reset", [this] { store->resetSettings(); }},
    };
    OstrelSettings settings;
    settings.preferredFanPresetID = "50%";
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        storeSettings(settings);
        // A new daemon for each action keeps the calls recorded for one out of the counts of the
        // next.
        daemon = std::make_shared<FakeDaemon>();
        makeLive();
        ASSERT_TRUE(store->pendingStartupOstrel());
        action();
        EXPECT_FALSE(store->pendingStartupOstrel());
        // Starting the services and answering the status request is what would apply a preset that
        // was still pending, so the selection staying on system proves it was really cleared.
        store->startServices();
        answer("status", daemonStatus());
        EXPECT_EQ(store->fanControl().selected(), FanControlPreset::system);
        // Resetting the settings also has to hand the fans back, so the first policy the daemon
        // receives must be the system one.
        if (name == "reset") {
            ASSERT_GE(daemon->count("apply"), 1u);
            EXPECT_EQ(daemon->applied().front().mode, FanPolicyMode::system);
        }
        store.reset();
        drain();
    }
}

TEST_F(StoreTest, StartingServicesArmsThePendingPresetAndRemembersUserChoices) {
    OstrelSettings settings;
    settings.preferredFanPresetID = "50%";
    storeSettings(settings);
    makeLive();
    store->startServices();
    // Starting the services takes the preset over from the store. It is selected and sent to the
    // daemon once the daemon's status has been answered.
    EXPECT_FALSE(store->pendingStartupOstrel());
    answer("status", daemonStatus());
    EXPECT_EQ(store->fanControl().selected(), FanControlPreset::half);
    ASSERT_GE(daemon->count("apply"), 1u);
    EXPECT_EQ(daemon->applied().back().percent, 50);

    // A choice made by the user is written to the settings under the preset's stored id, ready for
    // the next start.
    store->fanControl().select(FanControlPreset::maximum, true);
    EXPECT_EQ(store->settings().value().preferredFanPresetID, std::optional<std::string>("Max"));
}

TEST_F(StoreTest, ADiagnosticStartNeitherReadsTheStartupPresetNorPersistsAMigration) {
    for (bool diagnostic : {false, true}) {
        SCOPED_TRACE(diagnostic ? "diagnostic" : "normal");
        OstrelSettings settings;
        settings.preferredFanPresetID = "50%";
        settings.showExperimentalThermal.reset(); // an older document: migrated on load
        storeSettings(settings);
        // The raw stored object is compared, not the decoded settings, because a migration in
        // memory is fine as long as a diagnostic start does not write it back.
        const auto before = defaults.object(SettingsStore::settingsKey);
        // The arguments are set before the store is built, and anew in each round, since they
        // decide whether the start is diagnostic.
        arguments = {"/Applications/Ostrel.app/Contents/MacOS/Kaltro"};
        if (diagnostic) arguments.push_back("--legacy-ui-preview");
        makeLive();
        EXPECT_EQ(store->pendingStartupOstrel(), !diagnostic);
        EXPECT_EQ(defaults.object(SettingsStore::settingsKey) == before, diagnostic);
        store.reset();
        drain();
    }
}

TEST_F(StoreTest, RowListsKeepTheirMembers) {
    // The battery gauge is recognized by its exact name, with or without a registry suffix. The
    // third name merely begins the same way and must be treated as an ordinary sensor.
    const std::string gauge = "HID:gas gauge battery";
    const std::string registryGauge = "HID:gas gauge battery [registry:42]";
    const std::string notGauge = "HID:gas gauge battery extra";
    const TelemetrySnapshot sample =
        snapshotAt(clock.wall(),
                   {reading("TC0P", SensorGroup::cpu, 60, ReadingQuality::valid, "CPU Proximity"),
                    reading(registryGauge, SensorGroup::battery, 31), reading(gauge, SensorGroup::battery, 30),
                    reading(notGauge, SensorGroup::battery, 32, ReadingQuality::valid, "Gauge"),
                    reading(StorageTemperature::key, SensorGroup::storage, 40),
                    reading("TXYZ", SensorGroup::other, 45, ReadingQuality::valid, "Датчик TXYZ"),
                    reading("TCMz", SensorGroup::cpu, 70)},
                   {}, "MacBookPro18,1");
    // Changing the SSD switch restarts sampling: later samples are the same one.
    make({sample}, false, [sample] { return sample; });

    // With the default switches the menu leaves out both gauges as well as TXYZ and TCMz, while
    // the source list below offers the whole sample.
    EXPECT_EQ(idSet(store->menuRows()), (std::set<std::string>{"TC0P", notGauge, StorageTemperature::key}));
    const std::set<std::string> everything{"TC0P", gauge, registryGauge, notGauge, StorageTemperature::key,
                                           "TXYZ", "TCMz"};
    EXPECT_EQ(idSet(store->sourceRows()), everything);

    change([](OstrelSettings& s) {
        s.smartTemperatures = false;
        s.showUnmapped = true;
        s.showExperimentalThermal = true;
    });
    // The two sensors appear once their switches are on, and the storage row goes away with smart
    // temperatures. The gauges stay out of the menu whatever the switches say.
    EXPECT_EQ(idSet(store->menuRows()), (std::set<std::string>{"TC0P", notGauge, "TXYZ", "TCMz"}));
    auto sources = everything;
    sources.erase(StorageTemperature::key);
    EXPECT_EQ(idSet(store->sourceRows()), sources);

    std::vector<std::string> diagnostic;
    for (const SensorReading& r : store->diagnosticSensors()) diagnostic.push_back(r.key);
    // The plain gauge comes first although the sample lists it second, so the order is part of
    // what is checked.
    EXPECT_EQ(diagnostic, (std::vector<std::string>{gauge, registryGauge}));
}

TEST_F(StoreTest, RescanWhilePausedShowsThePlaceholderAndResetsTheReaderWithoutSampling) {
    make({snapshotAt(clock.wall(), {reading("TC0P", SensorGroup::cpu, 60)})});
    store->toggleMonitoring();
    store->rescan();
    store->telemetryQueue().sync([] {});
    EXPECT_EQ(resets.load(), 1);
    // The placeholder replaces the last sample at once and carries its message as an error, which
    // also keeps it from counting as fresh.
    EXPECT_EQ(store->snapshot().error, std::optional<std::string>("Refreshing temperature readings\xE2\x80\xA6"));
    EXPECT_EQ(store->snapshot().model, "Mac14,5");
    EXPECT_FALSE(store->sampling());
}

} // namespace
} // namespace ostrel::testing
