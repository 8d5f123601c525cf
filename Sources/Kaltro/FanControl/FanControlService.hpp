#pragma once

// The application's one client of the root fan-control daemon: the connection on either protocol
// line, the 3-second status poll, the adoption of replies, the policy requests made from presets and
// settings, the start-up preset and the notices derived from the daemon's status.
//
// Confinement: the main queue of Platform/Dispatch (bound to Qt's event loop in the application,
// run by hand in tests); its notifications check that in development builds. Replies, error handlers
// and connection events arrive on the transport's delivery queue and only post work to the main
// queue; that work holds the service weakly and recognises stale connections by `connectionID`.
// Observers are told before a published value changes and must not change the service from inside
// the notice. No locks, except the one guarding the release wait of `shutdown()`.

#include "FanControlCore/FanHelperStatus.hpp"
#include "FanControlCore/FanPolicy.hpp"
#include "FanCore/Telemetry.hpp"
#include "Kaltro/FanControl/FanControlPreset.hpp"
#include "Kaltro/FanControl/FanHelperConnection.hpp"
#include "Kaltro/Model/ChangeObservers.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Foundation/Uuid.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// What the service uses of the system; `standard()` is the real one, tests replace parts.
struct FanControlEnvironment {
    const Clock* clock = &Clock::system(); // wall time for the guards below
    bool modernLine = true;                // macOS 13 and later; chosen once per process
    std::function<std::optional<std::string>()> providingPowerSourceType;
    std::function<int()> registrationStatus;
    std::function<std::string()> registrationDescription;
    std::function<void()> installRegistration; // throws on failure
    std::function<void()> openSystemSettingsLoginItems;
    std::function<std::unique_ptr<FanHelperConnection>(std::function<void()> onEvent)> makeConnection;
    std::function<std::shared_ptr<FanHelperLink>(std::function<void(std::string)> onError)> makeLegacyTransport;
    // A repeating main-queue timer of `interval` seconds; dropping the result cancels it.
    std::function<std::shared_ptr<void>(double interval, std::function<void()> tick)> makeTimer;

    static FanControlEnvironment standard();
};

class FanControlService {
public:
    static constexpr std::size_t replyLimit = 65536;
    static constexpr double pollInterval = 3.0;
    static constexpr double statusGuard = 10.0;
    static constexpr double localErrorSeconds = 8.0;
    static constexpr double releaseWaitSeconds = 1.5;

    static constexpr std::string_view invalidResponseText = "Invalid fan helper response";
    static constexpr std::string_view connectionLostText = "connection lost";

    explicit FanControlService(std::shared_ptr<OstrelFanHelperProtocol> transport = nullptr,
                               FanControlEnvironment environment = FanControlEnvironment::standard());
    ~FanControlService();
    FanControlService(const FanControlService&) = delete;
    FanControlService& operator=(const FanControlService&) = delete;

    void start();
    // Stops the poll and hands the fans back to the system, waiting at most 1.5 s.
    void shutdown();
    // Registers the daemon and refreshes the status.
    void install();
    // The settings' Refresh: asks a reachable daemon for its status, else shows the registration
    // state. Nothing before start().
    void refresh();
    // The daemon registration's raw state (2: awaiting approval).
    int registrationStatus() const { return env_.registrationStatus(); }

    // Published values.
    const std::string& status() const { return status_; }
    bool ready() const { return ready_; }
    FanControlPreset selected() const { return selected_; }
    const std::optional<FanHelperStatus>& helperStatus() const { return helperStatus_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& commandError() const { return commandError_; }

    // Told before any published value changes. Returns a token for removeObserver.
    int observe(std::function<void()> willChange);
    void removeObserver(int token);

    std::function<void(FanControlPreset)> onUserSelection;

    // Presets and policy requests.
    void select(FanControlPreset preset, bool remember);
    std::optional<FanPolicy> policy(FanControlPreset preset) const;
    void send(const FanPolicy& policy);
    std::vector<FanRule> activeRules() const;
    void accept(const TelemetrySnapshot& snapshot, const OstrelSettings& settings, bool fresh);
    void armStartupPreset(
        FanControlPreset preset, bool eligible, std::function<bool()> onConsumed = [] { return true; });
    void activateStartupPresetIfReady();
    void cancelStartupOstrelIntent();
    bool canSelect(FanControlPreset preset) const;
    std::optional<double> minimumRPM(const FanReading& fan) const;

    // Notices.
    std::optional<std::string> controlNotice() const;
    std::optional<std::string> controlNoticeDetail() const;
    bool controlNoticeIsInformational() const;
    bool rulesIdle() const;

    // Steps of the connection and the poll.
    std::shared_ptr<OstrelFanHelperProtocol> proxy();
    void receive(const std::vector<std::uint8_t>& data, Uuid connection, bool applied);
    void failed(const std::string& message);
    void requestStatus();
    void poll();

    const OstrelSettings& settings() const { return settings_; }
    const std::optional<FanPolicy>& sentPolicy() const { return sentPolicy_; }
    Uuid connectionID() const { return connectionID_; }

    struct ReleaseWait;

private:
    std::shared_ptr<OstrelFanHelperProtocol> syncProxy();
    FanHelperConnection& makeConnection();
    // The policy that carries out `preset` now: with no rule in force, the rules preset leaves the
    // fans to macOS, as it does below the lowest rule.
    std::optional<FanPolicy> requestedPolicy(FanControlPreset preset) const;
    std::optional<double> lowestRuleThreshold() const;
    double now() const;
    // Runs `work` on the main queue if the service still exists then. Called from any thread: it
    // touches no member.
    static void onMain(std::weak_ptr<int> alive, FanControlService* service,
                       std::function<void(FanControlService&)> work);

    template <typename T>
    void publish(T& field, T value, CallSite caller = {__builtin_FUNCTION(), __builtin_FILE(), __builtin_LINE()}) {
        observers_.publish(field, std::move(value), caller);
    }

    FanControlEnvironment env_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    ChangeObservers observers_;
    std::shared_ptr<ReleaseWait> releaseWait_;

    std::string status_;
    bool ready_ = false;
    FanControlPreset selected_ = FanControlPreset::system;
    std::optional<FanHelperStatus> helperStatus_;
    bool busy_ = false;
    std::optional<std::string> commandError_;
    const std::shared_ptr<OstrelFanHelperProtocol> transport_;
    std::unique_ptr<FanHelperConnection> connection_;
    std::shared_ptr<FanHelperLink> legacyTransport_;
    Uuid connectionID_;
    std::shared_ptr<void> timer_;
    bool enabled_ = false;
    OstrelSettings settings_;
    std::optional<FanPolicy> sentPolicy_;
    bool adoptedHelperPolicy_ = false;
    bool statusInFlight_ = false;
    double localErrorUntil_ = -1e300;
    double lastStatusAt_ = -1e300;
    FanControlPreset startupPreset_ = FanControlPreset::system;
    bool startupPending_ = false;
    std::function<bool()> consumeStartup_ = [] { return true; };
};

} // namespace ostrel
