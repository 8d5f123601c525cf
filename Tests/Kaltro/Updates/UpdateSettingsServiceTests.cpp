#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/MainBundle.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Tests/Kaltro/RecordedFailures.hpp"
#include "Tests/Kaltro/Updates/UpdateTestSupport.hpp"

#include <fstream>
#include <future>
#include <variant>

namespace ostrel {
namespace {

using testing::runMainUntil;

const std::string serviceFeed = "https://updates.example/feed.json";
constexpr double clockStart = 1'800'000'000;

std::string manifest(std::int64_t build, const std::string& version = "2.3") {
    // The address lies on the feed's host and the digest is well formed, so a manifest from here
    // passes validation unless its build or version breaks a rule.
    return OstrelUpdateManifest{version, build, "https://updates.example/Ostrel.zip", std::string(64, 'a')}
        .toJson()
        .dump();
}

// `url` is the address that finally answered. Passing one that differs from the feed imitates a
// redirect without any server.
OstrelHTTP::Data answer(std::string body, long status = 200, std::string url = serviceFeed) {
    return {std::move(body), {std::move(url), status}};
}

DomainError urlError(std::int64_t code) {
    return DomainError(std::string(DomainError::urlDomain), code, "transfer failed");
}

// Downloads are off by default, so a check that finds a newer build ends there and does not go on
// to the download function.
OstrelSettings automaticSettings(bool downloads = false, std::string frequency = "Daily") {
    OstrelSettings settings;
    settings.updatesEnabled = true;
    settings.automaticDownloads = downloads;
    settings.updateFrequency = std::move(frequency);
    return settings;
}

// A service whose feed answers with what the test sets, at a clock the test moves.
struct ServiceTest : ::testing::Test {
    using Outcome = std::variant<OstrelHTTP::Data, DomainError>;

    std::unique_ptr<UpdateSettingsService> make(std::optional<std::string> feedURL = serviceFeed,
                                                std::int64_t build = 206) {
        // The functions capture the fixture, which must therefore outlive the service and its
        // running fetch.
        return std::make_unique<UpdateSettingsService>(
            feedURL, build, cache.path().string(),
            [this](const URLRequest& request, const CancellationHandle&) -> OstrelHTTP::Data {
                // Counted on the fetching thread and read by the test, hence the atomic.
                ++fetches;
                EXPECT_EQ(request.timeoutInterval, 20);
                EXPECT_TRUE(request.reloadIgnoringCache);
                // Blocks the fetch until the test fulfils the promise; meanwhile the test's own
                // thread goes on and sees `checking()` as true.
                if (hold) hold->wait();
                // The fetching thread reads `outcome` without a lock, so a test may change it only
                // while no fetch is running.
                if (auto* error = std::get_if<DomainError>(&outcome)) throw *error;
                return std::get<OstrelHTTP::Data>(outcome);
            },
            [](const URLRequest&, const CancellationHandle&) -> OstrelHTTP::Download {
                // A download that does start fails at once, so no test of this fixture can end
                // with a stored archive.
                throw urlError(DomainError::timedOut);
            },
            [this] { return now.load(); }, false);
    }
    // Runs a check to its end.
    void checkAndWait(UpdateSettingsService& service, bool automatic) {
        if (automatic) {
            // Uses the settings last given to `configurationChanged`, so a test has to set them
            // first. If the check is not due, `checking()` is false and the wait ends at once.
            service.automaticCheck(service.configuration());
        } else {
            service.check(false);
        }
        runMainUntil([&] { return !service.checking(); });
    }

    testing::TempFolder cache;
    Outcome outcome = answer(manifest(207));
    std::atomic<double> now{clockStart};
    std::atomic<int> fetches{0};
    // Shared, because more than one fetch may wait on it. When empty, the feed answers
    // immediately.
    std::optional<std::shared_future<void>> hold;
    testing::RecordedFailures recorded;
};

TEST_F(ServiceTest, StateTable) {
    struct Case {
        std::string name;
        Outcome outcome;
        bool automatic;
        std::string message;
        bool available;
        int failures;
    };
    // `failures` belongs to the schedule and grows only with automatic checks, so failed manual
    // rows expect 0. Being offline during an automatic check is counted but leaves the idle
    // sentence in place, whereas an untrusted certificate is shown even then. The manifest of
    // build 0 is readable JSON that validation refuses.
    const Case cases[] = {
        {"newer build", answer(manifest(207, "2.3")), false, "Ostrel 2.3 is available.", true, 0},
        {"same build", answer(manifest(206)), false, "Ostrel is up to date.", false, 0},
        {"older build", answer(manifest(5)), true, "Ostrel is up to date.", false, 0},
        {"status 404", answer(manifest(207), 404), false, "Could not check for updates. Try again or contact support.",
         false, 0},
        {"redirected to another host", answer(manifest(207), 200, "https://elsewhere.example/feed.json"), false,
         "Could not check for updates. Try again or contact support.", false, 0},
        {"redirected to another port", answer(manifest(207), 200, "https://updates.example:8443/feed.json"), false,
         "Could not check for updates. Try again or contact support.", false, 0},
        {"redirected to http", answer(manifest(207), 200, "http://updates.example/feed.json"), false,
         "Could not check for updates. Try again or contact support.", false, 0},
        {"body over 1 MiB", answer(std::string(1048577, ' ')), false,
         "Could not check for updates. Try again or contact support.", false, 0},
        {"not JSON", answer("<html>"), true, "Could not check for updates. Try again or contact support.", false, 1},
        {"breaks a rule", answer(manifest(0)), false, "Could not check for updates. Try again or contact support.", false,
         0},
        {"offline, manual", urlError(DomainError::notConnectedToInternet), false,
         "Could not connect to the update server. Check your internet connection and try again.", false, 0},
        {"offline, automatic", urlError(DomainError::notConnectedToInternet), true,
         "Check for the latest version of Ostrel.", false, 1},
        {"untrusted certificate, automatic", urlError(DomainError::serverCertificateUntrusted), true,
         "Could not check for updates. Try again or contact support.", false, 1},
    };
    for (const auto& c : cases) {
        outcome = c.outcome;
        // A new service for each row, since failures and the last success would otherwise carry
        // over.
        auto service = make();
        service->configurationChanged(automaticSettings());
        int notices = 0;
        service->observe([&] { ++notices; });
        checkAndWait(*service, c.automatic);
        EXPECT_EQ(service->message(), c.message) << c.name;
        EXPECT_EQ(service->available().has_value(), c.available) << c.name;
        EXPECT_EQ(service->schedule().failures, c.failures) << c.name;
        // Both successful sentences, "Ostrel 2.3 is available." and "Ostrel is up to date.", start
        // with "Ostrel " and the others do not. `rfind` at position 0 tests for that prefix, so
        // finding nothing newer still counts as a success.
        EXPECT_EQ(service->schedule().lastSuccess.has_value(), c.message.rfind("Ostrel ", 0) == 0) << c.name;
        EXPECT_GT(notices, 0) << c.name;
        EXPECT_FALSE(service->checking()) << c.name;
    }
}

TEST_F(ServiceTest, NotConfiguredNeverChecks) {
    // Besides a missing address, `feedURLFrom` turns away plain http, a scheme in upper case and
    // an address with an empty host.
    for (auto address : {std::optional<std::string>(), UpdateSettingsService::feedURLFrom("http://updates.example/f"),
                         UpdateSettingsService::feedURLFrom("HTTPS://updates.example/f"),
                         UpdateSettingsService::feedURLFrom("https:///f")}) {
        auto service = make(address);
        EXPECT_FALSE(service->isConfigured());
        EXPECT_EQ(service->message(), UpdateSettingsService::notConfigured);
        service->automaticCheck(automaticSettings());
        service->check(false);
        EXPECT_FALSE(service->checking());
        EXPECT_EQ(service->message(), UpdateSettingsService::notConfigured);
    }
    // The counter belongs to the fixture, so this covers all four services made above.
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(UpdateSettingsService::feedURLFrom(serviceFeed), serviceFeed);
    EXPECT_EQ(make()->message(), "Check for the latest version of Ostrel.");
}

TEST_F(ServiceTest, LateOutcomesAreThrownAwayByTheGeneration) {
    std::promise<void> release;
    // From here the fetch waits for `release`, which keeps the check running while the settings
    // change.
    hold = release.get_future().share();
    auto service = make();
    service->automaticCheck(automaticSettings());
    ASSERT_TRUE(service->checking());
    // Each operation carries the generation it started with, and a raised number makes its later
    // outcome stale.
    const auto generation = service->generation();

    service->configurationChanged(OstrelSettings()); // updates switched off during an automatic check
    // Cancelling does not wait for the fetch, which is still blocked at this point; the service is
    // idle at once.
    EXPECT_EQ(service->generation(), generation + 1);
    EXPECT_FALSE(service->checking());
    EXPECT_EQ(service->message(), "Automatic update operation cancelled.");
    // The feed now answers with build 207, a release that would be offered if the outcome were
    // still current.
    release.set_value();
    // Runs the main queue for a full second, because a dropped outcome gives no sign to wait for.
    runMainUntil([&] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(service->message(), "Automatic update operation cancelled.");
    EXPECT_FALSE(service->available());
    // The dropped answer must not count as a success either, or the next automatic check would be
    // put off.
    EXPECT_FALSE(service->schedule().lastSuccess);

    // A check the user started is not cancelled by the settings.
    hold.reset();
    service->configurationChanged(automaticSettings());
    service->check(false);
    // The same change of settings that cancelled the automatic check above.
    service->configurationChanged(OstrelSettings());
    EXPECT_TRUE(service->checking());
    runMainUntil([&] { return !service->checking(); });
    EXPECT_EQ(service->message(), "Ostrel 2.3 is available.");
}

TEST_F(ServiceTest, ScheduleBookkeepingOfManualAndAutomaticChecks) {
    auto service = make();
    outcome = urlError(DomainError::timedOut);
    checkAndWait(*service, false); // a failed manual check leaves the schedule alone
    EXPECT_EQ(service->schedule(), AutomaticUpdateSchedule());

    service->configurationChanged(automaticSettings());
    checkAndWait(*service, true);
    EXPECT_EQ(service->schedule().failures, 1);
    EXPECT_EQ(service->schedule().lastAttempt, clockStart);

    service->automaticCheck(automaticSettings()); // back-off: not due within 60 s
    EXPECT_FALSE(service->checking());
    // Exactly 60 seconds after the failed attempt the check is due again; the limit is included.
    now = clockStart + 60;
    outcome = answer(manifest(206));
    checkAndWait(*service, true);
    // One success clears the failures and with them the back-off.
    EXPECT_EQ(service->schedule().failures, 0);
    EXPECT_EQ(service->schedule().lastSuccess, clockStart + 60);

    now = clockStart + 100;
    checkAndWait(*service, false); // a manual success counts as well
    EXPECT_EQ(service->schedule().lastSuccess, clockStart + 100);

    // "weekly" in lower case is daily.
    now = clockStart + 100 + 86400;
    service->automaticCheck(automaticSettings(false, "weekly"));
    EXPECT_TRUE(service->checking());
    runMainUntil([&] { return !service->checking(); });
    // The previous check succeeded one day earlier and moved the last success along, so only 86400
    // of the 604800 seconds have passed.
    now = clockStart + 100 + 86400 * 2;
    service->automaticCheck(automaticSettings(false, "Weekly"));
    EXPECT_FALSE(service->checking());
    // Three automatic and two manual checks reached the feed; the two that were not due did not
    // fetch.
    EXPECT_EQ(fetches, 5);
}

TEST_F(ServiceTest, ChecksAndDownloadsAreRefusedWhileEitherRuns) {
    std::promise<void> release;
    hold = release.get_future().share();
    auto service = make();
    service->check(false);
    // Taken after the first check has started, so any operation begun by the two calls below would
    // show as a higher number.
    const auto generation = service->generation();
    service->check(false);
    service->download(false); // nothing available yet, and a check runs
    EXPECT_EQ(service->generation(), generation);
    // The bytes are the UTF-8 form of the ellipsis character. A refused call leaves the text of
    // the running check alone.
    EXPECT_EQ(service->message(), "Checking for updates\xE2\x80\xA6");
    release.set_value();
    runMainUntil([&] { return !service->checking(); });
    EXPECT_EQ(fetches, 1);
}

TEST(UpdateSettingsService, InstallerNoticeTable) {
    const double now = clockStart;
    struct Case {
        std::string record;
        std::optional<std::string> notice;
    };
    auto record = [](double at) {
        return json::Json{{"status", "failed"}, {"message", "The update was rolled back."}, {"at", at}}.dump();
    };
    // A record is shown while it is less than 3600 seconds old: 3599 passes and 3600 does not. One
    // dated 500 seconds ahead is shown too. `at` must be a number and `message` a string inside an
    // object; anything else gives no notice and does not throw.
    const Case cases[] = {
        {record(now - 3599), "The update was rolled back."},
        {record(now - 3600), std::nullopt},
        {record(now + 500), "The update was rolled back."},
        {R"({"at": 1800000000})", std::nullopt},
        {R"({"at": "1800000000", "message": "x"})", std::nullopt},
        {R"({"message": "x"})", std::nullopt},
        {R"({"at": 1800000000, "message": 5})", std::nullopt},
        {R"([1800000000])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateSettingsService::installerNotice(c.record, now), c.notice) << c.record;
}

TEST(UpdateSettingsService, BuildsAndFrequencies) {
    // The whole text must be an integer, so "1.2" is not read as 1. Missing or unreadable text
    // becomes 0.
    EXPECT_EQ(UpdateSettingsService::buildFrom("1.2"), 0);
    EXPECT_EQ(UpdateSettingsService::buildFrom("+206"), 206);
    EXPECT_EQ(UpdateSettingsService::buildFrom(std::nullopt), 0);
    EXPECT_EQ(UpdateSettingsService::frequencySeconds("Weekly"), 604800);
    // A month is 30 days of 86400 seconds. Names are matched with their exact case, and an unknown
    // one means daily.
    EXPECT_EQ(UpdateSettingsService::frequencySeconds("Monthly"), 2592000);
    EXPECT_EQ(UpdateSettingsService::frequencySeconds("weekly"), 86400);
    EXPECT_EQ(UpdateSettingsService::frequencySeconds("MONTHLY"), 86400);
}

TEST_F(ServiceTest, BuildZeroPrunesNothingAndTakesEveryManifestAsNewer) {
    // Written before the service is made, so a prune during construction would show in the next
    // look at the folder.
    std::ofstream(cache / "Ostrel-1-AAAAAA.zip") << "old";
    auto service = make(serviceFeed, UpdateSettingsService::buildFrom("1.2"));
    EXPECT_EQ(testing::entries(cache.path()), std::vector<std::string>{"Ostrel-1-AAAAAA.zip"});
    // Build 1 is the lowest that validation accepts, and it is already newer than 0.
    outcome = answer(manifest(1));
    checkAndWait(*service, false);
    EXPECT_EQ(service->message(), "Ostrel 2.3 is available.");
}

TEST(UpdateSettingsService, PruneTable) {
    testing::TempFolder folder;
    // With a limit of 120, builds 119, 120 and 100 go, the last even without the six-character
    // part. "Ostrel--+5-A.zip" goes too, despite its doubled dash and plus sign. Build 121 stays
    // as newer, and the rest stay because of a leading dot, a lower-case first letter, another
    // extension or a build that is no number.
    const std::vector<std::string> names = {"Ostrel-119-1A2B3C.zip", "Ostrel-120-1A2B3C.zip", "Ostrel-100.zip",
                                            "Ostrel-121-1A2B3C.zip", "ostrel-100-1A2B3C.zip", "Ostrel-100-1A2B3C.txt",
                                            "Ostrel-x-1A2B3C.zip",   ".Ostrel-1-A.zip",       "Ostrel--+5-A.zip"};
    for (const auto& name : names) std::ofstream(folder / name) << "x";
    UpdateSettingsService::pruneDownloads(folder.path().string(), 120);
    // Sorted by bytes, which puts the dot before capitals and capitals before small letters.
    EXPECT_EQ(testing::entries(folder.path()),
              (std::vector<std::string>{".Ostrel-1-A.zip", "Ostrel-100-1A2B3C.txt", "Ostrel-121-1A2B3C.zip",
                                        "Ostrel-x-1A2B3C.zip", "ostrel-100-1A2B3C.zip"}));

    // Build 0 stands for an unknown version, so nothing can be called older and all five files
    // stay.
    UpdateSettingsService::pruneDownloads(folder.path().string(), 0);
    EXPECT_EQ(testing::entries(folder.path()).size(), 5u);
    // A missing folder is neither an error nor created on the way.
    UpdateSettingsService::pruneDownloads(folder / "missing", 120);
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

} // namespace
} // namespace ostrel

namespace ostrel {
namespace {

TEST(MainBundle, ReadsTextValuesOfTheInfoPlist) {
    testing::TempFolder folder;
    std::ofstream(folder / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleVersion</key><string>206</string>
<key>OstrelUpdateFeedURL</key><string>https://updates.example/feed.json</string>
<key>Number</key><integer>5</integer>
</dict></plist>)";
    EXPECT_EQ(MainBundle::infoString(folder / "Info.plist", "OstrelUpdateFeedURL"), "https://updates.example/feed.json");
    // The build in the property list is text, and `buildFrom` turns it into the number that
    // manifests are compared with.
    EXPECT_EQ(UpdateSettingsService::buildFrom(MainBundle::infoString(folder / "Info.plist", "CFBundleVersion")), 206);
    // An integer element gives no value and is not converted to "5".
    EXPECT_FALSE(MainBundle::infoString(folder / "Info.plist", "Number"));
    EXPECT_FALSE(MainBundle::infoString(folder / "missing.plist", "CFBundleVersion"));
    EXPECT_FALSE(MainBundle::infoString("CFBundleVersion")); // the test program lies in no bundle
}

} // namespace
} // namespace ostrel

namespace ostrel {
namespace {

// With the system observed, the network monitor feeds the schedule: in a network namespace of the
// test's own there is no default route, so an automatic check is not due.
TEST(UpdateSettingsService, ObservedNetworkHoldsAutomaticChecksBack) {
    // This moves the calling thread, and threads it starts later, into the new namespace. It
    // therefore has to come before the service is made.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    std::atomic<int> fetches{0};
    // The last argument switches system observation on; the other tests pass false to stay
    // independent of the machine's network.
    UpdateSettingsService service(
        "https://updates.example/feed.json", 206, std::nullopt,
        [&](const URLRequest&, const CancellationHandle&) -> OstrelHTTP::Data {
            ++fetches;
            throw DomainError(std::string(DomainError::urlDomain), DomainError::notConnectedToInternet, "offline");
        },
        {}, [] { return 1'800'000'000.0; }, true);
    // The report arrives through the main queue, so the test waits for it; checking earlier could
    // still find the network marked as available.
    EXPECT_TRUE(testing::runMainUntil([&] { return !service.schedule().networkAvailable; }));
    OstrelSettings settings;
    settings.updatesEnabled = true;
    service.automaticCheck(settings);
    EXPECT_FALSE(service.checking());
    EXPECT_EQ(fetches, 0);
}

} // namespace
} // namespace ostrel
