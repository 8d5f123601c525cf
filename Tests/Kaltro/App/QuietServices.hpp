#pragma once

// Monitoring services that reach nothing outside the process: a fake notification centre, an update
// service with no feed that observes neither power nor network, and login items in a folder of the
// caller's. For the store's tests and benchmark.

#include "Kaltro/Core/MonitoringServices.hpp"
#include "Platform/Notifications/Notifications.hpp"

#include <filesystem>
#include <memory>

namespace ostrel::testing {

struct QuietServices {
    QuietServices(std::filesystem::path autostartFolder, platform::UserDefaults& loginDefaults,
                  const Clock* servicesClock = nullptr)
        : autostart(std::move(autostartFolder)), defaults(loginDefaults), clock(servicesClock) {}

    std::unique_ptr<MonitoringServices> make() {
        MonitoringServices::Environment env;
        env.notificationCenter = &notifications;
        loginItems = std::make_unique<platform::LoginItems>("/nonexistent/Ostrel.app", "com.morvatek.kaltro.development",
                                                            "Kaltro", autostart);
        env.login.loginItems = loginItems.get();
        env.login.defaults = &defaults;
        env.login.modernLine = true;
        env.makeUpdate = [] {
            return std::make_unique<UpdateSettingsService>(std::nullopt, 1, std::nullopt, UpdateSettingsService::Fetch{},
                                                           UpdateSettingsService::Transfer{},
                                                           UpdateSettingsService::DateSource{}, false);
        };
        env.clock = clock;
        return std::make_unique<MonitoringServices>(std::move(env));
    }

    std::filesystem::path autostart;
    platform::UserDefaults& defaults;
    const Clock* clock;
    platform::FakeNotificationCenter notifications;
    std::unique_ptr<platform::LoginItems> loginItems;
};

} // namespace ostrel::testing
