#pragma once

// The per-sample services beside the fan-control client — temperature notifications, the CSV
// reading log and the scheduled update check — and the login-item setting. Once the store has
// started its services (`setEnabled(true)`), every sample is forwarded to the three per-sample
// services.
//
// Main thread only; the store owns the one instance for the whole run. No locks.

#include "FanCore/Telemetry.hpp"
#include "Kaltro/Core/LoginSettingsService.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Kaltro/Model/TemperatureAlerts.hpp"
#include "Kaltro/Updates/TelemetryLogService.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Notifications/Notifications.hpp"

#include <memory>
#include <string_view>

namespace ostrel {

class MonitoringServices {
public:
    static constexpr std::string_view loggerSubsystem = "com.morvatek.kaltro.development";
    static constexpr std::string_view loggerCategory = "Telemetry";
    static constexpr std::string_view sampleFormat = "Sample: %ld valid sensors; duration %f ms; fresh %{bool}d";

    // What the services use; absent parts take the running system's (the session's notification
    // server, the running bundle's login items, the production update service, the system clock).
    struct Environment {
        platform::NotificationCenter* notificationCenter = nullptr;
        LoginSettingsService::Environment login;
        // Makes the update service; absent: the production one.
        std::function<std::unique_ptr<UpdateSettingsService>()> makeUpdate;
        const Clock* clock = nullptr;
        // The folder panel of the reading log; absent: none until `log().setPanelPresenter` is called.
        TelemetryLogService::PanelPresenter logPanel;
    };

    MonitoringServices();
    explicit MonitoringServices(Environment environment);
    ~MonitoringServices();
    MonitoringServices(const MonitoringServices&) = delete;
    MonitoringServices& operator=(const MonitoringServices&) = delete;

    NotificationSettingsService& notifications() { return *notifications_; }
    LoginSettingsService& login() { return *login_; }
    TelemetryLogService& log() { return *log_; }
    UpdateSettingsService& update() { return *update_; }
    const ostrel::log::Logger& logger() const { return logger_; }

    bool enabled() const { return enabled_; }
    // Set once the application has launched; samples before that are ignored.
    void setEnabled(bool enabled) { enabled_ = enabled; }

    // Called with every accepted sample.
    void accept(const TelemetrySnapshot& snapshot, const OstrelSettings& settings, bool fresh);

private:
    std::unique_ptr<platform::NotificationCenter> ownedCenter_;
    std::unique_ptr<NotificationSettingsService> notifications_;
    std::unique_ptr<LoginSettingsService> login_;
    std::unique_ptr<TelemetryLogService> log_;
    std::unique_ptr<UpdateSettingsService> update_;
    ostrel::log::Logger logger_;
    bool enabled_ = false;
};

} // namespace ostrel
