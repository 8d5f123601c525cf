/*
 * Builds four services from an environment of optional parts and passes samples on to three of
 * them. The constructor settles the clock and notification center first, because the services are
 * built from them. Samples are dropped until the enabled flag is set.
 */
#include "Kaltro/Core/MonitoringServices.hpp"

namespace ostrel {

MonitoringServices::MonitoringServices() : MonitoringServices(Environment{}) {}

MonitoringServices::MonitoringServices(Environment environment)
    : logger_(std::string(loggerSubsystem), std::string(loggerCategory)) {
    const Clock& clock = environment.clock ? *environment.clock : Clock::system();
    platform::NotificationCenter* center = environment.notificationCenter;
    // A center passed in is borrowed and not deleted here; ownedCenter_ is filled only when none
    // was given.
    if (!center) {
        ownedCenter_ = std::make_unique<platform::DBusNotificationCenter>();
        center = ownedCenter_.get();
    }
    notifications_ = std::make_unique<NotificationSettingsService>(*center, clock);
    login_ = std::make_unique<LoginSettingsService>(environment.login);
    log_ = std::make_unique<TelemetryLogService>(clock, std::move(environment.logPanel));
    update_ = environment.makeUpdate ? environment.makeUpdate() : std::make_unique<UpdateSettingsService>();
}

// The services go before the notification center they use.
MonitoringServices::~MonitoringServices() {
    update_.reset();
    log_.reset();
    login_.reset();
    notifications_.reset();
}

void MonitoringServices::accept(const TelemetrySnapshot& snapshot, const OstrelSettings& settings, bool fresh) {
    if (!enabled_) return;
    notifications_->accept(snapshot, settings, fresh);
    log_->accept(snapshot, settings, fresh);
    update_->automaticCheck(settings);
    // The sensor count is worked out only when both the setting and the logger want the line.
    if (settings.extraLogging && logger_.debugEnabled())
        logger_.debug(sampleFormat, {static_cast<long>(snapshot.validSensorCount()), snapshot.sampleDurationMS, fresh});
}

} // namespace ostrel
