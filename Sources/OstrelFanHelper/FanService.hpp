#pragma once

// The daemon's one owner of fan state: the control tick, the policy operations, the status document,
// the hand-back before sleep and at exit, and the daily clean-up of finished update folders.
//
// Confinement: every field is read and written only on `queue()` ("Ostrel.FanService"): the control
// timer, client requests, signal handlers, will-sleep (entered synchronously) and wake. Client work
// reaches the queue only through `submit`, one request at a time, so the tick, sleep, wake and exit
// never wait behind more than one request; its hand-over list is the one field guarded by a lock. The clean-up runs on
// the "Ostrel.Maintenance" queue and touches no field; `processNames()`, `runningController()` and `updaterRunning()`
// keep no state and may run there too. Tests that start no timer may call the queue-confined members from their own
// single thread.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FanControlCore/FanEngine.hpp"
#include "FanControlCore/FanHelperStatus.hpp"
#include "FanControlCore/FanPolicy.hpp"
#include "FanControlCore/RecoveryOwnershipMarker.hpp"
#include "FanControlCore/ThermalSnapshot.hpp"
#include "FanSMC/SMCFanDevice.hpp"
#include "FanSMC/ThermalSampler.hpp"
#include "OstrelUpdateCore/UpdaterPresence.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Dispatch/Dispatch.hpp"

namespace ostrel {

// One running process as the daemon judges it: the updater counts only when it runs as root.
struct RunningProcess {
    std::string name;
    std::optional<uid_t> effectiveUser; // read only where it matters (the updater's name)
    friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

class FanService {
public:
    static constexpr std::array<std::string_view, 7> knownControllers{"TG Pro",
                                                                      "Macs Fan Control",
                                                                      "smcFanControl",
                                                                      "FanControl",
                                                                      "eu.exelban.Stats.SMC.Helper",
                                                                      "com.crystalidea.macsfancontrol.smcwrite",
                                                                      "com.tunabellysoftware.tgpro.helper"};
    static constexpr std::string_view updaterProcess = UpdaterPresence::processName;
    static constexpr std::string_view updateController = "Ostrel update";
    static constexpr std::string_view refusalMessage =
        "This Mac did not hand fan control to Ostrel. macOS keeps controlling the fans; Ostrel will retry in a minute.";

    // What the service reads from the system. The daemon uses `system()`; tests replace pieces.
    struct Environment {
        const Clock* clock = nullptr;
        std::string markerPath;
        std::function<std::vector<RunningProcess>()> processes;
        // Whether an update's Max transfer is in force for `build` at wall-clock seconds since 1970.
        std::function<bool(const std::string& build, double at)> transferValid;
        std::optional<std::string> build;
        // The update root the clean-up works in.
        std::string updateRoot;
        static Environment system();
    };

    // Throws FanControlError when the SMC cannot be opened.
    FanService();
    explicit FanService(Environment environment);
    ~FanService();
    FanService(const FanService&) = delete;
    FanService& operator=(const FanService&) = delete;

    dispatch::Queue& queue() { return *queue_; }
    // Runs client work on the queue: one item per turn, each turn queued behind whatever the timer,
    // sleep, wake and exit queued meanwhile. Any thread.
    void submit(std::function<void()> work);

    // The maintenance timer (first after 300 s, daily) and the control timer (first after 0.2 s,
    // every second).
    void start();
    void willSleep();
    void didWake();
    bool shutdown();

    void tick(bool force);
    void setPolicy(const FanPolicy& policy);
    void restoreSystemExplicitly();

    std::vector<std::string> processNames() const;
    std::optional<std::string> runningController() const;
    bool updaterRunning() const;
    bool updateTransferValid() const;
    // One clean-up pass of the update root; the number of removed entries is logged.
    void runMaintenance() const;

    FanHelperStatus status(const std::optional<std::string>& error) const;
    std::vector<std::uint8_t> statusData(const std::optional<std::string>& error) const;

    // Read-only views for the endpoints and tests.
    const FanPolicy& policy() const { return policy_; }
    bool owned() const { return owned_; }
    bool sleeping() const { return sleeping_; }
    const std::optional<std::string>& external() const { return external_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::vector<ControlledFan>& fans() const { return fans_; }
    const ThermalSnapshot& thermal() const { return thermal_; }
    bool updatePinned() const { return updatePinned_; }
    const FanEngine& engine() const { return engine_; }
    SMCFanDevice& device() { return *device_; }

private:
    struct Refusal {
        FanPolicy policy;
        double at = 0;
    };

    static std::optional<std::string> controllerIn(const std::vector<RunningProcess>& processes);
    static bool updaterIn(const std::vector<RunningProcess>& processes);
    void apply(const FanCommand& command);
    void applyManual(const std::map<std::int64_t, double>& targets);
    void applySystem();
    void manualFailure(const std::string& description);
    // Hands the fans to macOS without a reading: every known fan index gets mode 0.
    void releaseUnread();
    double continuousNow() const { return environment_.clock->continuous(); }
    ReferenceDate wallNow() const { return {environment_.clock->wallSeconds() - ReferenceDate::unixOffset}; }

    void serveClient();

    Environment environment_;
    // Declared before the queue, which may still run a turn while it is destroyed.
    std::mutex clientMutex_; // guards the three fields below
    std::deque<std::function<void()>> clientWork_;
    bool clientTurnQueued_ = false;
    bool closing_ = false; // set by the destructor: no client work is taken or run after it
    std::unique_ptr<dispatch::Queue> queue_;
    std::unique_ptr<SMCFanDevice> device_;
    std::unique_ptr<ThermalSampler> sampler_;
    FanEngine engine_;
    RecoveryOwnershipMarker marker_;
    std::optional<std::string> build_;
    FanPolicy policy_ = FanPolicy::system;
    bool owned_ = false;
    bool sleeping_ = false;
    std::optional<std::string> external_;
    std::optional<std::string> lastError_;
    std::vector<ControlledFan> fans_;
    ThermalSnapshot thermal_;
    ReferenceDate thermalAt_;
    bool updatePinned_ = false;
    std::map<std::int64_t, double> manualRequestedAt_;
    std::optional<Refusal> refused_;
    std::int64_t idleTicks_ = 0;
    std::optional<double> readFailingSince_; // continuous clock: first failed fan reading of a run
    std::unique_ptr<dispatch::Queue> maintenance_;
    // Declared last: destroyed first, so no handler runs on a half-destroyed service.
    std::unique_ptr<dispatch::Timer> maintenanceTimer_;
    std::unique_ptr<dispatch::Timer> timer_;
};

} // namespace ostrel
