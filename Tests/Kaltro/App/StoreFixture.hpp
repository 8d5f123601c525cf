#pragma once

// A monitor store over fakes: the fan-control client over the fake daemon, monitoring services
// with a fake notification centre, no update feed and login items in a temporary folder, memory
// defaults, a manual wall clock, a hand-driven status clock and freshness tick, power events
// triggered by the test, and a main queue run by hand. Samples come from the real telemetry
// queue only where a test starts sampling.

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Tests/FanCore/TestSupport.hpp"
#include "Tests/Kaltro/App/FakeHotKeys.hpp"
#include "Tests/Kaltro/App/QuietServices.hpp"
#include "Tests/Kaltro/FanControlFixture.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace ostrel {

// Hands a sample to the store as the telemetry queue would.
struct MonitorStoreProbe {
    static void accept(MonitorStore& monitor, const TelemetrySnapshot& snapshot) { monitor.accept(snapshot); }
};

namespace testing {

inline FanReading fan(int id, std::optional<double> actual) {
    FanReading f;
    f.id = id;
    f.name = "Fan " + std::to_string(id);
    f.actualRPM = actual;
    return f;
}

inline TelemetrySnapshot snapshotAt(Date at, std::vector<SensorReading> sensors = {}, std::vector<FanReading> fans = {},
                                    std::string model = "Mac14,5") {
    TelemetrySnapshot s;
    s.sampledAt = at;
    s.model = std::move(model);
    for (SensorReading& r : sensors) r.sampledAt = at;
    s.sensors = std::move(sensors);
    s.fans = std::move(fans);
    return s;
}

struct StoreFixture : FanControlFixture {
    StoreFixture() = default;
    ~StoreFixture() override {
        store.reset();
        drain();
        std::filesystem::remove_all(autostart);
    }

    static int& counter() {
        static int value = 0;
        return value;
    }

    MonitorStoreEnvironment storeEnvironment() {
        MonitorStoreEnvironment env;
        env.clock = &clock;
        env.makeFanControl = [this] { return std::make_unique<FanControlService>(daemon, environment()); };
        env.makeServices = [this] { return services.make(); };
        env.observePower = [this](std::function<void()> sleep, std::function<void()> wake) -> std::shared_ptr<void> {
            willSleep = std::move(sleep);
            didWake = std::move(wake);
            return std::make_shared<int>(0);
        };
        env.reduceMotion = [this] { return reduceMotion; };
        env.makeTimer = [this](double, std::function<void()> tick) -> std::shared_ptr<void> {
            freshnessTick = std::move(tick);
            return std::make_shared<int>(0);
        };
        env.standardPreferences = &defaults;
        env.hotKeys = &hotKeys;
        env.arguments = arguments;
        env.setActivationPolicy = [this](AppRunMode mode) { policies.push_back(mode); };
        env.raiseMonitorWindow = [this] { ++windowRaised; };
        env.presentSavePanel = [this](const std::string& name, MonitorStoreEnvironment::SaveCompletion completion) {
            proposedNames.push_back(name);
            saveCompletion = std::move(completion);
        };
        env.showError = [this](const std::string& title, const std::string& message) {
            errors.emplace_back(title, message);
        };
        return env;
    }

    // A store whose samples come from `sample` (the unit-test form: no start-up preset is read).
    MonitorStore& make(std::vector<TelemetrySnapshot> initial = {}, bool startsMonitoring = false,
                       MonitorStore::Sample sample = {}) {
        if (!sample) sample = [] { return TelemetrySnapshot::failed("Mac", "no reader"); };
        store = std::make_unique<MonitorStore>(
            std::move(initial), startsMonitoring, std::move(sample), [this] { ++resets; }, [this] { ++wakeResets; },
            defaults, [this] { return uptime; }, storeEnvironment());
        return *store;
    }

    // The application's form: the live reader and the standard defaults.
    MonitorStore& makeLive() {
        store = std::make_unique<MonitorStore>(
            std::vector<TelemetrySnapshot>{}, true, MonitorStore::Sample{}, MonitorStore::Action{},
            MonitorStore::Action{}, defaults, [this] { return uptime; }, storeEnvironment());
        return *store;
    }

    void storeSettings(const OstrelSettings& settings) {
        const std::string document = json::dump(settings.toJson());
        defaults.set(SettingsStore::settingsKey, platform::DefaultsData(document.begin(), document.end()));
    }

    // Changes the settings through the settings store and lets the store apply them.
    void change(const std::function<void(OstrelSettings&)>& edit) {
        OstrelSettings value = store->settings().value();
        edit(value);
        store->settings().setValue(value);
        drain();
    }

    // Counts the store's change notices from now on.
    int& countNotices() {
        notices = 0;
        store->observe([this] { ++notices; });
        return notices;
    }

    platform::MemoryDefaults defaults;
    FakeHotKeys hotKeys;
    std::filesystem::path autostart = std::filesystem::temp_directory_path() /
                                      ("store-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
    QuietServices services{autostart, defaults, &clock};
    double uptime = 5000;
    bool reduceMotion = false;
    std::vector<std::string> arguments{"/Applications/Ostrel.app/Contents/MacOS/Kaltro"};
    std::function<void()> willSleep;
    std::function<void()> didWake;
    std::function<void()> freshnessTick;
    std::vector<AppRunMode> policies;
    int windowRaised = 0;
    std::atomic<int> resets{0}; // counted on the telemetry queue
    std::atomic<int> wakeResets{0};
    int notices = 0;
    std::vector<std::string> proposedNames;
    MonitorStoreEnvironment::SaveCompletion saveCompletion;
    std::vector<std::pair<std::string, std::string>> errors;
    std::unique_ptr<MonitorStore> store;
};

} // namespace testing
} // namespace ostrel
