/*
 * Checks the automatic launch setting and the services that take in telemetry samples. The first
 * fixture lets the login items write an entry into a temporary folder, so a test can change that
 * file behind the service's back and refresh. The second fixture builds the services over a manual
 * clock and a fake notification centre and collects the log records of one category. The
 * environment variable, log sink, debug switch and main queue binding reach beyond a single test,
 * so each TearDown undoes what its fixture set.
 */
#include "Kaltro/Core/LoginSettingsService.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Log/Log.hpp"
#include "Tests/OstrelUpdateCore/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace ostrel;
using ostrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// Expected for two different causes, an unwritable autostart folder and a missing helper in the
// bundle. It is compared in full, so the service's wording and this text change together.
constexpr std::string_view failure =
    "Could not change automatic launch. Open System Settings → Login Items and check Ostrel.";

// The stream is a temporary, closed at the end of its statement, before the permissions are set. A
// file made by a stream has no execute bit, so owner_all adds it.
void makeExecutable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
}

// The login items of a bundle in a temporary folder, found through a temporary XDG_CONFIG_HOME.
struct LoginSetting : ::testing::Test {
    // The variable and the bundle's executable are in place before the login items are built,
    // which is why those are made here and not in a member initialiser.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        makeExecutable(bundle / "Contents/MacOS/Kaltro");
        items = std::make_unique<platform::LoginItems>(bundle.string(), "com.morvatek.kaltro.development", "Kaltro");
    }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    // Every call gives a new service over the same items and defaults, so a second call in a test
    // stands for a restart of the app. With `modern` the choice lives in the autostart entry,
    // without it in the defaults.
    LoginSettingsService make(bool modern) {
        return LoginSettingsService({items.get(), &defaults, modern});
    }

    // Must stay the first member: the two paths below are initialised from it, in the order of
    // declaration.
    TempFolder folder;
    fs::path bundle = folder.path() / "Ostrel.app";
    fs::path entry = folder.path() / "config/autostart/com.morvatek.kaltro.development.desktop";
    std::unique_ptr<platform::LoginItems> items;
    platform::MemoryDefaults defaults;
};

} // namespace

TEST_F(LoginSetting, SwitchesTheAutostartEntry) {
    LoginSettingsService service = make(true);
    service.refresh();
    EXPECT_FALSE(service.enabled());
    service.setEnabled(true);
    EXPECT_TRUE(service.enabled());
    EXPECT_EQ(service.message(), "");
    EXPECT_TRUE(fs::exists(entry));
    service.setEnabled(false);
    EXPECT_FALSE(service.enabled());
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(LoginSetting, AnEntrySwitchedOffByTheUserAsksForApproval) {
    LoginSettingsService service = make(true);
    service.setEnabled(true);
    // Appending keeps what the service wrote. In the XDG autostart standard, Hidden=true makes an
    // entry count as deleted although the file is there, so the service has to read the content
    // and not just look for the file.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    service.refresh();
    EXPECT_FALSE(service.enabled());
    EXPECT_EQ(service.message(), "Approve Ostrel in macOS Login Items");
    service.setEnabled(true);
    EXPECT_FALSE(service.enabled()) << "the user's choice stands";
    EXPECT_EQ(service.message(), "Approve Ostrel in macOS Login Items");
    std::ifstream in(entry);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Hidden=true\n"), std::string::npos);
}

TEST_F(LoginSetting, AFolderThatCannotBeWrittenShowsTheFailure) {
    fs::create_directories(folder.path() / "config");
    // A plain file under the folder's name makes every attempt to write an entry below it fail,
    // whatever the permissions of the user running the test.
    std::ofstream(folder.path() / "config/autostart") << "a file where the folder should be";
    LoginSettingsService service = make(true);
    service.setEnabled(true);
    EXPECT_FALSE(service.enabled());
    EXPECT_EQ(service.message(), failure);
}

TEST_F(LoginSetting, OlderSystemsKeepTheChoiceInTheDefaults) {
    {
        LoginSettingsService service = make(false);
        service.setEnabled(true);
        EXPECT_FALSE(service.enabled()) << "the login item is missing from the bundle";
        EXPECT_EQ(service.message(), failure);
        // A refused switch must leave no flag behind, or the next start would read it as on.
        EXPECT_FALSE(defaults.object(LoginSettingsService::legacyLoginKey));

        // The same service succeeds once the helper exists, so the bundle is looked at again on
        // each attempt.
        makeExecutable(bundle / "Contents/Library/LoginItems/OstrelLogin.app/Contents/MacOS/OstrelLoginHelper");
        service.setEnabled(true);
        EXPECT_TRUE(service.enabled());
        EXPECT_EQ(service.message(), "");
    }
    // The first service is gone with its scope; only the defaults carry the choice over.
    LoginSettingsService restarted = make(false);
    fs::remove_all(bundle); // the flag alone is the record
    restarted.refresh();
    EXPECT_TRUE(restarted.enabled());
}

namespace {

struct Services : ::testing::Test {
    void SetUp() override {
        // The callback does nothing, so work for the main queue waits until a test calls
        // drainMain.
        dispatch::Queue::bindMain([](dispatch::TimePoint) {});
        log::setSink([this](const log::Record& record) {
            if (record.category == "Telemetry") lines.push_back(record);
        });
        settings.logEnabled = true;
        settings.logDirectory = folder.path().string();
    }
    void TearDown() override {
        // The services go first, while the sink and the queue are still bound. The sink captures
        // this fixture and must not outlive it.
        services.reset();
        log::setSink({});
        log::setDebugEnabled(MonitoringServices::loggerSubsystem, MonitoringServices::loggerCategory, false);
        dispatch::Queue::bindMain({});
    }

    // The reference holds until the next call or TearDown, as both destroy the services it points
    // to.
    MonitoringServices& make() {
        MonitoringServices::Environment environment;
        environment.notificationCenter = &center;
        environment.login = {&items, &defaults, true};
        environment.clock = &clock;
        environment.makeUpdate = [this] {
            return std::make_unique<UpdateSettingsService>(std::nullopt, 1, std::nullopt, nullptr, nullptr,
                                                           [this] { return clock.wallSeconds(); }, false);
        };
        services = std::make_unique<MonitoringServices>(std::move(environment));
        return *services;
    }

    TelemetrySnapshot sample() const {
        TelemetrySnapshot snapshot;
        snapshot.model = "Mac15,3";
        snapshot.sampleDurationMS = 12.5;
        SensorReading reading;
        reading.key = "TC0P";
        reading.name = "CPU Die";
        reading.group = SensorGroup::cpu;
        reading.celsius = 50;
        reading.quality = ReadingQuality::valid;
        snapshot.sensors = {reading};
        return snapshot;
    }

    TempFolder folder;
    ManualClock clock;
    platform::FakeNotificationCenter center;
    platform::LoginItems items{"", "com.morvatek.kaltro.development", "Kaltro", folder.path() / "autostart"};
    platform::MemoryDefaults defaults;
    OstrelSettings settings;
    std::vector<log::Record> lines;
    std::unique_ptr<MonitoringServices> services;
};

} // namespace

TEST_F(Services, SamplesBeforeTheStartAreIgnored) {
    MonitoringServices& s = make();
    settings.updatesEnabled = true;
    settings.extraLogging = true;
    log::setDebugEnabled(MonitoringServices::loggerSubsystem, MonitoringServices::loggerCategory, true);
    s.accept(sample(), settings, true);
    EXPECT_FALSE(s.log().lastWrite());
    // updatesEnabled and extraLogging were changed above, so a configuration that never received
    // the settings differs from them.
    EXPECT_NE(s.update().configuration(), settings);
    EXPECT_TRUE(lines.empty());

    s.setEnabled(true);
    s.accept(sample(), settings, true);
    EXPECT_TRUE(s.log().lastWrite());
    EXPECT_EQ(s.update().configuration(), settings);
    // Waits for the log's queue and then runs what is pending on the main queue, before the
    // fixture and its folder go.
    s.log().queue().sync([] {});
    dispatch::Queue::drainMain();
}

TEST_F(Services, OneDebugLinePerSampleOnlyWhenAskedFor) {
    struct Case {
        bool extraLogging;
        bool debugLevel;
        std::size_t lines;
    };
    // The setting and the debug level are both needed: either one alone gives no line. File
    // logging is off in all rounds, so the line does not depend on it.
    for (const Case c : {Case{false, true, 0}, Case{true, false, 0}, Case{true, true, 1}}) {
        lines.clear();
        MonitoringServices& s = make();
        s.setEnabled(true);
        settings.logEnabled = false;
        settings.extraLogging = c.extraLogging;
        log::setDebugEnabled(MonitoringServices::loggerSubsystem, MonitoringServices::loggerCategory, c.debugLevel);
        s.accept(sample(), settings, true);
        // Stops the test on a wrong count, so lines[0] below is there to read.
        ASSERT_EQ(lines.size(), c.lines) << c.extraLogging << c.debugLevel;
        if (c.lines) {
            EXPECT_EQ(lines[0], (log::Record{"com.morvatek.kaltro.development", "Telemetry", log::Level::debug,
                                             "Sample: 1 valid sensors; duration 12.500000 ms; fresh true"}));
        }
    }
}
