/*
 * Decides which temperature limits are exceeded and delivers the result through the notification
 * center. For each sample accept() asks the policy for due alerts, sends them as one request and
 * marks them sent only after the center answers without error, so a failed alert stays due.
 * Answers arrive in callbacks that hold a weak reference to self_ and, except in refresh(),
 * compare a generation number that setEnabled() advances. Alerts flow only while authorized_ is
 * set and no permission request is pending.
 */
#include "Kaltro/Model/TemperatureAlerts.hpp"

#include "FanCore/IndependentProviders.hpp"
#include "FanCore/MenuSensorProfile.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Model/SettingsStore.hpp"

#include <cmath>
#include <stdexcept>

namespace ostrel {

// ---- policy --------------------------------------------------------------------------------

std::vector<TemperatureAlert> TemperatureAlertPolicy::evaluate(const TelemetrySnapshot& snapshot,
                                                               const OstrelSettings& settings, bool fresh,
                                                               double uptime) const {
    if (!fresh || !settings.notificationsEnabled || snapshot.error) return {};
    // Runs every sample: skip building the rows when no alert could be due.
    if (!settings.notifyAnySensor && !settings.notifyHighestCPU) return {};

    // Both stay empty when no reading qualifies, which later drops the candidate instead of
    // comparing against a made-up number.
    std::optional<double> hottest, hottestCPU;
    for (const MenuTemperatureRow& row : MenuSensorProfile::rows(snapshot, false, std::nullopt)) {
        const SensorReading& reading = row.sensor;
        if (reading.quality != ReadingQuality::valid) continue;
        // The storage temperature takes part only while smartTemperatures is on.
        if (!settings.smartTemperatures && reading.key == StorageTemperature::key) continue;
        // Missing, non-finite, zero and negative readings are left out of both maxima.
        if (!reading.celsius || !std::isfinite(*reading.celsius) || *reading.celsius <= 0) continue;
        double value = *reading.celsius;
        if (!hottest || value > *hottest) hottest = value;
        // A CPU reading counts towards both maxima, so a single hot CPU sensor can make both
        // alerts due.
        if (reading.group == SensorGroup::cpu && (!hottestCPU || value > *hottestCPU)) hottestCPU = value;
    }

    struct Candidate {
        const char* name;
        std::optional<double> value;
        bool on;
        double limit;
    };
    const Candidate candidates[] = {
        {"any", hottest, settings.notifyAnySensor, settings.anySensorLimit},
        {"cpu", hottestCPU, settings.notifyHighestCPU, settings.cpuLimit},
    };
    std::vector<TemperatureAlert> due;
    for (const Candidate& c : candidates) {
        // The limit itself does not trigger: with a limit of 90, a reading of 90 is ignored and
        // 90.5 is due.
        if (!c.on || !c.value || !std::isfinite(c.limit) || !(*c.value > c.limit)) continue;
        auto sent = lastSent.find(c.name);
        // A name that was never sent is due at once; otherwise repeatInterval must have passed
        // since its last successful send. The two names are timed independently.
        if (sent != lastSent.end() && !(uptime - sent->second >= repeatInterval)) continue;
        due.push_back({c.name, *c.value});
    }
    return due;
}

// Kept apart from evaluate(), which is const and changes nothing, so the caller can wait for the
// outcome of the delivery.
void TemperatureAlertPolicy::markSent(const std::vector<std::string>& names, double uptime) {
    for (const std::string& name : names) lastSent[name] = uptime;
}

// ---- service -------------------------------------------------------------------------------

namespace {

class NotificationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr const char* couldNotEnable = "Could not enable notifications. Check Ostrel in System Settings "
                                       "\xE2\x86\x92 Notifications and try again.";

} // namespace

NotificationSettingsService::NotificationSettingsService(platform::NotificationCenter& center, const Clock& clock)
    : center_(center), clock_(clock), status_(localized("Off")) {}

int NotificationSettingsService::observeStatus(std::function<void(const std::string&)> observer) {
    statusObservers_.emplace(nextToken_, std::move(observer));
    return nextToken_++;
}

void NotificationSettingsService::removeStatusObserver(int token) { statusObservers_.erase(token); }

void NotificationSettingsService::setStatus(std::string status) {
    // Observers receive the new text while status_ still holds the old one.
    for (const auto& [token, observer] : statusObservers_) observer(status);
    status_ = std::move(status);
}

void NotificationSettingsService::refresh() {
    // Locking fails once self_ has been released, so a late answer returns before it touches the
    // service.
    std::weak_ptr<NotificationSettingsService*> weak = self_;
    center_.getAuthorizationStatus([weak](platform::NotificationAuthorization authorization) {
        auto self = weak.lock();
        if (!self) return;
        NotificationSettingsService& s = **self;
        switch (authorization) {
        case platform::NotificationAuthorization::authorized:
        case platform::NotificationAuthorization::provisional:
            // Only the permission state and the status text change here; the user's
            // notificationsEnabled setting is left alone.
            s.authorized_ = true;
            s.setStatus(localized("Allowed in macOS"));
            break;
        case platform::NotificationAuthorization::denied:
            s.authorized_ = false;
            s.setStatus(localized("Disabled in macOS"));
            break;
        default:
            s.authorized_ = false;
            s.setStatus(localized("Enable notifications to receive temperature alerts."));
            break;
        }
    });
}

void NotificationSettingsService::setEnabled(bool enabled, SettingsStore& settings) {
    // Advanced on every switch, in both directions, so answers to earlier requests no longer
    // match. If enabling takes generation 1 and disabling takes 2, a late grant for 1 cannot turn
    // notifications back on.
    ++generation_;
    OstrelSettings next = settings.value();
    next.notificationsEnabled = enabled;
    // The choice is stored before the system answers; a refusal or an error sets it back to false
    // below.
    settings.setValue(std::move(next));
    if (!enabled) {
        // Must be cleared here, because the callback of the abandoned request returns at its
        // generation check without reaching its own reset.
        pending_ = false;
        setStatus(localized("Off"));
        return;
    }
    pending_ = true;
    const int g = generation_;
    std::weak_ptr<NotificationSettingsService*> weak = self_;
    // Captured as a plain pointer, so the store has to outlive the permission request.
    SettingsStore* store = &settings;
    center_.requestAuthorization([weak, g, store](bool granted, std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        NotificationSettingsService& s = **self;
        if (s.generation_ != g) return; // switched again meanwhile
        // Read again instead of reusing the earlier copy, so settings changed while the system
        // dialog was open are kept.
        OstrelSettings value = store->value();
        if (error) {
            value.notificationsEnabled = false;
            store->setValue(std::move(value));
            OstrelCopy::record(NotificationFailure(*error));
            s.setStatus(localized(couldNotEnable));
        } else {
            s.authorized_ = granted;
            value.notificationsEnabled = granted;
            store->setValue(std::move(value));
            s.setStatus(localized(granted ? "Allowed in macOS" : "Notifications were not allowed in macOS"));
        }
        // Cleared last, so accept() still returns early if an observer notified above calls it.
        s.pending_ = false;
    });
}

void NotificationSettingsService::accept(const TelemetrySnapshot& snapshot, const OstrelSettings& settings, bool fresh) {
    if (!authorized_ || pending_) return;
    const double uptime = clock_.uptime();
    // One request is outstanding at a time. Samples that arrive before the answer or the timeout
    // are skipped without being evaluated.
    if (inFlightGeneration_) {
        if (!(uptime - inFlightSince_ >= inFlightTimeout)) return;
        inFlightGeneration_.reset(); // never answered: counts as finished, nothing marked sent
    }
    std::vector<TemperatureAlert> alerts = policy_.evaluate(snapshot, settings, fresh, uptime);
    if (alerts.empty()) return;

    platform::NotificationRequest request{temperatureIdentifier, localized("Ostrel \xC2\xB7 High Temperature"), "",
                                          settings.notificationSound};
    std::vector<std::string> names;
    for (const TemperatureAlert& alert : alerts) {
        // Alerts due together share one request, one line each, with the any-sensor line before
        // the CPU line.
        if (!request.body.empty()) request.body += "\n";
        request.body += localized(alert.name == "cpu" ? "Highest CPU" : "Any identified sensor");
        request.body += ": " + text(settings.temperatureUnit, alert.value, false);
        names.push_back(alert.name);
    }

    const int g = generation_;
    // Tells apart requests of the same generation. If request 4 times out and 5 is sent, a late
    // answer to 4 must not end the wait for 5.
    const std::uint64_t token = ++inFlightRequest_;
    // Recorded before add(), so that an answer delivered during the call would find this state and
    // clear it.
    inFlightGeneration_ = g;
    inFlightSince_ = uptime;
    std::weak_ptr<NotificationSettingsService*> weak = self_;
    center_.add(std::move(request), [weak, g, token, names, uptime](std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        NotificationSettingsService& s = **self;
        if (s.generation_ == g) {
            if (!error) {
                // Uses the uptime of the sample that raised the alert, so the repeat interval does
                // not start at the time of the answer.
                s.policy_.markSent(names, uptime);
            } else {
                s.setStatus(localized("Could not send a notification. Check Ostrel in System Settings "
                                      "\xE2\x86\x92 Notifications."));
            }
        }
        // Outside the generation check on purpose: after a switch the outcome is ignored, but the
        // slot must still be freed for the next request.
        if (s.inFlightRequest_ == token && s.inFlightGeneration_ == g) s.inFlightGeneration_.reset();
    });
}

// Bypasses the policy and the in-flight state, so a test neither delays a real alert nor counts as
// one.
void NotificationSettingsService::sendTest(const OstrelSettings& settings) {
    if (!authorized_ || !settings.notificationsEnabled) {
        setStatus(localized("Enable Notification Center first"));
        return;
    }
    const int g = generation_;
    std::weak_ptr<NotificationSettingsService*> weak = self_;
    center_.add({testIdentifier, "Ostrel", localized("Temperature notifications are ready."), settings.notificationSound},
                [weak, g](std::optional<std::string> error) {
                    auto self = weak.lock();
                    if (!self || (*self)->generation_ != g) return;
                    if (error) {
                        OstrelCopy::record(NotificationFailure(*error));
                        (*self)->setStatus(localized(couldNotEnable));
                    } else {
                        (*self)->setStatus(localized("Test sent to Notification Center"));
                    }
                });
}

} // namespace ostrel
