// The Update panel's controls from the update settings and the service's state.

#include "Kaltro/Settings/UpdatePanelState.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Platform/Dispatch/Dispatch.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The service's state and the panel's controls as strings of 0 and 1, one digit per field in order.
UpdateServiceState service(const std::string& flags) {
    UpdateServiceState state;
    bool* fields[] = {&state.configured, &state.checking,  &state.downloading,
                      &state.installing, &state.available, &state.downloaded};
    for (std::size_t i = 0; i < flags.size(); ++i) *fields[i] = flags[i] == '1';
    return state;
}

std::string controls(const UpdatePanelState& state) {
    std::string flags;
    for (bool field : {state.enableEnabled, state.frequencyEnabled, state.checkNowEnabled, state.progressShown,
                       state.automaticDownloadsEnabled, state.downloadShown, state.downloadEnabled, state.installShown,
                       state.installEnabled, state.installFromFileEnabled})
        flags += field ? '1' : '0';
    return flags;
}

TEST(UpdatePanelTest, ControlsFollowTheFeedTheSettingsAndTheRunningWork) {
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
        {"installing", true, "100111", "1111111100"},
        {"installing without a feed", false, "000100", "0001001000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OstrelSettings settings;
        settings.updatesEnabled = c.updatesEnabled;
        EXPECT_EQ(controls(UpdatePanelState::make(settings, service(c.service))), c.controls);
    }
}

TEST(UpdatePanelTest, CheckNowWithoutAFeedSaysWhyAndLeavesInstallFromFile) {
    dispatch::Queue::bindMain([](dispatch::TimePoint) {});
    OstrelSettings settings;
    settings.updatesEnabled = true;
    EXPECT_EQ(UpdatePanelState::frequencyChoices(),
              (std::vector<UpdatePanelState::Choice>{{"Daily", "Daily"}, {"Weekly", "Weekly"}, {"Monthly", "Monthly"}}));

    UpdateSettingsService updates(std::nullopt, 1, std::nullopt, {}, {}, {}, false);
    updates.check(false);
    const UpdatePanelState state = UpdatePanelState::make(settings, UpdateServiceState::of(updates));
    EXPECT_EQ(state.message, UpdateSettingsService::notConfigured);
    EXPECT_FALSE(state.checkNowEnabled);
    EXPECT_TRUE(state.installFromFileEnabled);
    dispatch::Queue::drainMain();
    dispatch::Queue::bindMain({});
}

} // namespace
} // namespace ostrel
