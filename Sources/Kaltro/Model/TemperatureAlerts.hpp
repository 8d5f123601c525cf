#pragma once

// Temperature alerts: which limits a sample exceeds, at most once every ten minutes per alert,
// and the service that posts them as local notifications.

#include "FanCore/Telemetry.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Notifications/Notifications.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

class SettingsStore;

struct TemperatureAlert {
    std::string name; // "any" or "cpu"
    double value;     // °C

    bool operator==(const TemperatureAlert&) const = default;
};

// Alert timing. A plain value: its owner's thread.
struct TemperatureAlertPolicy {
    static constexpr double repeatInterval = 600; // seconds of system uptime

    // For each alert name, the uptime at which its last notification was delivered.
    std::map<std::string, double> lastSent;

    // The alerts due for this sample, "any" before "cpu".
    std::vector<TemperatureAlert> evaluate(const TelemetrySnapshot& snapshot, const OstrelSettings& settings, bool fresh,
                                           double uptime) const;
    void markSent(const std::vector<std::string>& names, double uptime);
};

// Tracks the notification permission, switches notifications on and off in the settings, posts
// alert and test notifications and publishes a one-line status for the settings window.
//
// Main thread only: every call and every answer of the notification center (which answers on the
// main queue). Answers that arrive after the service is gone are dropped.
class NotificationSettingsService {
public:
    static constexpr const char* temperatureIdentifier = "Ostrel.Temperature";
    static constexpr const char* testIdentifier = "Ostrel.Test";
    // An alert request still unanswered after this long counts as finished, so that a center that
    // never answers cannot silence the alerts for the rest of the run.
    static constexpr double inFlightTimeout = 30;

    enum PresentationOption : unsigned { sound = 1, list = 2, banner = 4 };

    NotificationSettingsService(platform::NotificationCenter& center, const Clock& clock = Clock::system());
    NotificationSettingsService(const NotificationSettingsService&) = delete;
    NotificationSettingsService& operator=(const NotificationSettingsService&) = delete;

    const std::string& status() const { return status_; }
    // Observers are told before `status` changes; returns a token for removeStatusObserver.
    int observeStatus(std::function<void(const std::string&)> observer);
    void removeStatusObserver(int token);

    bool authorized() const { return authorized_; }
    bool pending() const { return pending_; }
    int generation() const { return generation_; }
    std::optional<int> inFlightGeneration() const { return inFlightGeneration_; }
    const TemperatureAlertPolicy& policy() const { return policy_; }

    // Reads the permission again; the answer sets `authorized` and `status`.
    void refresh();
    // Switches temperature notifications on (asking for permission) or off. `settings` must outlive
    // the answer; the application's store lives for the whole run.
    void setEnabled(bool enabled, SettingsStore& settings);
    // Called for every sample while monitoring runs.
    void accept(const TelemetrySnapshot& snapshot, const OstrelSettings& settings, bool fresh);
    void sendTest(const OstrelSettings& settings);

    // How notifications show while the application is in front: with sound, in the list, as a banner.
    static unsigned willPresent() { return sound | list | banner; }

private:
    void setStatus(std::string status);

    platform::NotificationCenter& center_;
    const Clock& clock_;
    std::string status_;
    bool authorized_ = false;
    TemperatureAlertPolicy policy_;
    bool pending_ = false;
    int generation_ = 0;
    std::optional<int> inFlightGeneration_;
    // Which alert request is in flight, and since when (uptime); a late answer to an earlier,
    // timed-out request leaves a newer one alone.
    std::uint64_t inFlightRequest_ = 0;
    double inFlightSince_ = 0;
    std::map<int, std::function<void(const std::string&)>> statusObservers_;
    int nextToken_ = 1;
    // Answers hold this weakly, so that an answer after destruction changes nothing.
    std::shared_ptr<NotificationSettingsService*> self_ = std::make_shared<NotificationSettingsService*>(this);
};

} // namespace ostrel
