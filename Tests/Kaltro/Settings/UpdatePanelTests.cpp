// The Update panel's controls from the update settings and the service's state.

#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Settings/UpdatePanelState.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Tests/OstrelUpdateCore/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace ostrel {
namespace {

// The service's state and the panel's controls as strings of 0 and 1, one digit per field in order.
UpdateServiceState service(const std::string& flags) {
    // Each digit is matched to a field by position: "100010" sets configured and available and
    // clears the other four. Reordering this array changes the meaning of every service string in
    // the table below.
    UpdateServiceState state;
    bool* fields[] = {&state.configured, &state.checking,  &state.downloading,
                      &state.installing, &state.available, &state.downloaded};
    // A string shorter than six digits leaves the remaining fields as UpdateServiceState
    // initialises them; a longer one would index past the array, so six is the limit.
    for (std::size_t i = 0; i < flags.size(); ++i) *fields[i] = flags[i] == '1';
    return state;
}

std::string controls(const UpdatePanelState& state) {
    std::string flags;
    // The order here has to match the column comment in the table of cases, because the result is
    // compared as one string of ten digits.
    for (bool field : {state.enableEnabled, state.frequencyEnabled, state.checkNowEnabled, state.progressShown,
                       state.automaticDownloadsEnabled, state.downloadShown, state.downloadEnabled, state.installShown,
                       state.installEnabled, state.installFromFileEnabled})
        flags += field ? '1' : '0';
    return flags;
}

TEST(UpdatePanelTest, ControlsFollowTheFeedTheSettingsAndTheRunningWork) {
    // Shown and enabled are separate digits, so a hidden button can still count as enabled. In
    // "found" the result 1110111011 reads: download shown and enabled (11), install hidden but
    // enabled (01), install from file on (1). While downloading, download stays shown but turns
    // disabled (10).
    const struct {
        const char* name;
        bool updatesEnabled;
        // configured, checking, downloading, installing, available, downloaded
        std::string service;
        // enable, frequency, check now, progress, automatic downloads, download shown and enabled,
        // install shown and enabled, install from file
        std::string controls;
    } cases[] = {
        {"no feed", true, "000000", "0000001011"},
        {"feed, updates off", false, "100000", "1010001011"},
        {"feed, updates on", true, "100000", "1110101011"},
        {"checking", true, "110000", "1101101010"},
        {"found", true, "100010", "1110111011"},
        {"downloading", true, "101010", "1111110010"},
        {"downloaded", true, "100011", "1110111111"},
        {"downloaded, then a check failed", true, "100001", "1110101011"},
        {"installing", true, "100111", "1111111100"},
        {"installing without a feed", false, "000100", "0001001000"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, since two strings of digits alone would not tell which
        // case broke.
        SCOPED_TRACE(c.name);
        OstrelSettings settings;
        settings.updatesEnabled = c.updatesEnabled;
        EXPECT_EQ(controls(UpdatePanelState::make(settings, service(c.service))), c.controls);
    }
}

TEST(UpdatePanelTest, CheckNowWithoutAFeedSaysWhyAndLeavesInstallFromFile) {
    // The handler does nothing because the test empties the main queue itself with drainMain.
    dispatch::Queue::bindMain([](dispatch::TimePoint) {});
    OstrelSettings settings;
    settings.updatesEnabled = true;
    EXPECT_EQ(UpdatePanelState::frequencyChoices(),
              (std::vector<UpdatePanelState::Choice>{{"Daily", "Daily"}, {"Weekly", "Weekly"}, {"Monthly", "Monthly"}}));

    // The missing first argument is the feed, and the empty functions are the transfers, so the
    // check has to end with the notConfigured message without fetching anything.
    UpdateSettingsService updates(std::nullopt, 1, std::nullopt, {}, {}, {}, false);
    updates.check(false);
    const UpdatePanelState state = UpdatePanelState::make(settings, UpdateServiceState::of(updates));
    EXPECT_EQ(state.message, UpdateSettingsService::notConfigured);
    EXPECT_FALSE(state.checkNowEnabled);
    EXPECT_TRUE(state.installFromFileEnabled);
    // Runs what is still queued while the service is alive, then takes the handler away so that
    // the next test binds its own.
    dispatch::Queue::drainMain();
    dispatch::Queue::bindMain({});
}

// The service's own state through a failed check: the archive stays downloaded, the update is no longer
// found, and "Install Update…" is not offered until a check finds it and its archive is downloaded again.
TEST(UpdatePanelTest, InstallUpdateIsOfferedOnlyForTheFoundUpdatesDownload) {
    dispatch::Queue::bindMain([](dispatch::TimePoint) {});
    testing::TempFolder folder;
    const std::string archive = "an archive";
    const std::string feed = "https://updates.example/feed.json";
    // Build 207 is above the 206 given to the service, which makes it an update, and the digest is
    // taken from the same bytes the download function writes, so the archive matches its manifest.
    const OstrelUpdateManifest found{"2.3", 207, "https://updates.example/Ostrel.zip", UpdateTree::sha256(archive)};
    // Both are atomic so that the transfer functions may use them from a thread other than the
    // test's.
    std::atomic<bool> reachable{true};
    std::atomic<int> transfers{0};
    UpdateSettingsService updates(
        feed, 206, folder / "cache",
        [&](const URLRequest&, const CancellationHandle&) {
            if (!reachable) throw DomainError(std::string(DomainError::urlDomain), DomainError::timedOut, "timed out");
            return OstrelHTTP::Data{found.toJson().dump(), {feed, 200}};
        },
        [&](const URLRequest&, const CancellationHandle&) {
            // The counter gives each transfer its own file, download-1 and then download-2, so the
            // second download does not write over the first.
            const std::string file = folder / ("download-" + std::to_string(++transfers));
            std::ofstream(file) << archive;
            return OstrelHTTP::Download{file, {found.downloadURL, 200}};
        },
        {}, false);
    OstrelSettings settings;
    // Results arrive through the main queue, so waiting has to drain it rather than just sleep.
    // The loop gives up after 20 seconds, and the last call of done() decides the result.
    const auto until = [&](const std::function<bool()>& done) {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !done() && std::chrono::steady_clock::now() < deadline;) {
            dispatch::Queue::drainMain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    const auto panel = [&] { return UpdatePanelState::make(settings, UpdateServiceState::of(updates)); };
    const auto check = [&] {
        // A failed ASSERT inside this lambda leaves only the lambda; the test itself carries on
        // with its next line.
        updates.check(false);
        ASSERT_TRUE(until([&] { return !updates.checking(); }));
    };
    const auto download = [&] {
        updates.download(false);
        ASSERT_TRUE(until([&] { return !updates.downloading(); }));
        ASSERT_TRUE(updates.downloaded()) << updates.message();
    };

    check();
    download();
    EXPECT_TRUE(panel().installShown);

    reachable = false;
    check();
    // The service still reports a download here, so the hidden button must come from the update no
    // longer being found.
    ASSERT_TRUE(updates.downloaded()) << "the archive is kept";
    EXPECT_FALSE(panel().installShown);

    reachable = true;
    // Finding the same build again brings back the download button only; the archive kept from the
    // first round does not bring back the install button.
    check();
    EXPECT_TRUE(panel().downloadShown);
    EXPECT_FALSE(panel().installShown);
    download();
    EXPECT_TRUE(panel().installShown);
    dispatch::Queue::drainMain();
    dispatch::Queue::bindMain({});
}

} // namespace
} // namespace ostrel
