/*
 * Runs a control loop, ticking once a second, that reads the fans and temperatures, asks the
 * engine for a command and either forces fan speeds or hands the fans back to macOS. Policy
 * changes, wake and an explicit restore all end in a forced tick, so one path settles who controls
 * the fans and passes the engine's decision to applyManual or applySystem. The ownership flag and
 * the marker on disk carry that control across ticks and restarts, and the marker is cleared only
 * after a reading shows no fan in manual mode. Sleep and exit bypass the engine and retry the
 * hand-back themselves. Client requests take turns on the same queue, and the status is built from
 * what the last tick left in the fields, without touching the hardware.
 */
#include "OstrelFanHelper/FanService.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "FanControlCore/FanControlError.hpp"
#include "OstrelFanHelper/HelperInfo.hpp"
#include "OstrelUpdateCore/UpdateMaximumTransfer.hpp"
#include "OstrelUpdateCore/UpdateStorageJanitor.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Process/Process.hpp"

namespace ostrel {
namespace {

constexpr double idleBelowCelsius = 80;
// In idle state every second tick is skipped, so a sample is about 2 s old when the next pass
// runs. The limit must stay above that, or idling would end itself.
constexpr double idleFreshSeconds = 3;
constexpr double refusalWindowSeconds = 60;
// A fan asked for manual control at 0 s is not yet stuck at the 1 s tick, counts as stuck from the
// 2 s tick, and at 5 s the whole request is given up as refused.
constexpr double stuckAfterSeconds = 1.5;
constexpr double refusedAfterSeconds = 5;
// With the 100 ms pause, sleep waits about 1 s in total and exit about 2 s, plus the time the
// device calls take.
constexpr int sleepAttempts = 10;
constexpr int exitAttempts = 20;
constexpr auto attemptPause = std::chrono::milliseconds(100);
// Foundation's distant past: the first of January of year 1, in seconds since 2001.
constexpr double distantPast = -63114076800;

std::vector<RunningProcess> systemProcesses() {
    std::vector<RunningProcess> processes;
    for (pid_t pid : process::ids()) {
        std::optional<std::string> name = process::name(pid);
        // A process whose name cannot be read is left out, so it matches neither a controller nor
        // the updater.
        if (!name) continue;
        RunningProcess entry{std::move(*name), std::nullopt};
        if (entry.name == FanService::updaterProcess) {
            if (std::optional<process::UserIds> ids = process::userIds(pid)) entry.effectiveUser = ids->effective;
        }
        processes.push_back(std::move(entry));
    }
    return processes;
}

// Mode 1 is manual control, whoever set it. An empty list gives false.
bool anyManual(const std::vector<ControlledFan>& fans) {
    return std::any_of(fans.begin(), fans.end(), [](const ControlledFan& fan) { return fan.mode == 1; });
}

bool needsExtraSensors(const FanPolicy& policy) {
    if (policy.mode != FanPolicyMode::rules) return false;
    return std::any_of(policy.rules.begin(), policy.rules.end(), [](const FanCurveRule& rule) {
        // rfind from position 0 is a starts-with test: a source that holds the prefix further in
        // does not count.
        return rule.source == "highest" || rule.source.rfind(ThermalSnapshot::sensorPrefix, 0) == 0;
    });
}

} // namespace

FanService::Environment FanService::Environment::system() {
    Environment environment;
    environment.clock = &Clock::system();
    environment.markerPath = std::string(FixedPaths::recoveryMarker);
    environment.processes = systemProcesses;
    environment.transferValid = [](const std::string& forBuild, double at) {
        if (!UpdateMaximumTransfer::present()) return false;
        // An invalid transfer is reported by an exception, which becomes false here, so the tick
        // can ask on each pass without handling errors.
        try {
            UpdateMaximumTransfer::validate(forBuild, at);
            return true;
        } catch (...) {
            return false;
        }
    };
    environment.build = HelperInfo::build();
    environment.updateRoot = UpdateStorageJanitor::root().string();
    return environment;
}

FanService::FanService() : FanService(Environment::system()) {}

// The initializers read environment_, not the parameter, which has been moved from by then. This
// relies on environment_ being the first field declared.
FanService::FanService(Environment environment)
    : environment_(std::move(environment)),
      queue_(std::make_unique<dispatch::Queue>("Ostrel.FanService", dispatch::QualityOfService::userInitiated)),
      engine_(FanEngine::Limits{95, 85, 5}), marker_(environment_.markerPath), build_(environment_.build),
      maintenance_(std::make_unique<dispatch::Queue>("Ostrel.Maintenance", dispatch::QualityOfService::background)) {
    // Makes the first sample age enormous, so no tick counts as idle before a real sample has been
    // taken.
    thermalAt_.secondsSinceReferenceDate = distantPast;
    device_ = std::make_unique<SMCFanDevice>();
    sampler_ = std::make_unique<ThermalSampler>(*device_);
    if (marker_.exists()) {
        // Only our own marker proves that an earlier instance forced the fans; a stray or forged file
        // at the same path is not adopted.
        try {
            marker_.validateProtectedExisting();
            // Only ownership is taken here and the fans are not written. The first tick reads them
            // and then keeps or releases them by the policy.
            owned_ = true;
            device_->assumeUnlocked();
        } catch (const std::exception& error) {
            lastError_ = error.what();
        }
    }
}

FanService::~FanService() {
    if (timer_) timer_->cancel();
    if (maintenanceTimer_) maintenanceTimer_->cancel();
    // The queue outlives the fields declared after it: no client turn starts from here on, and the
    // one that may be running (a status read under a flood of requests) ends before they go.
    {
        std::lock_guard lock(clientMutex_);
        closing_ = true;
    }
    if (queue_) queue_->sync([] {});
}

// At most one client turn is queued at a time. If three requests arrive together, the first sets
// the flag and queues a turn, and the other two only join the list; the turn runs the first,
// queues itself for the second, then the third, and then clears the flag. Work that arrives once
// closing has begun is dropped without being run.
void FanService::submit(std::function<void()> work) {
    bool queueTurn = false;
    {
        std::lock_guard lock(clientMutex_);
        if (closing_) return;
        clientWork_.push_back(std::move(work));
        queueTurn = !std::exchange(clientTurnQueued_, true);
    }
    if (queueTurn) queue_->async([this] { serveClient(); });
}

void FanService::serveClient() {
    std::function<void()> work;
    {
        std::lock_guard lock(clientMutex_);
        if (closing_) return;
        // The list cannot be empty here: a turn is queued only when an item is waiting, and no
        // second turn exists that could take it.
        work = std::move(clientWork_.front());
        clientWork_.pop_front();
    }
    // Runs outside the lock, so other threads, and the work itself, can submit meanwhile.
    work();
    {
        std::lock_guard lock(clientMutex_);
        // The empty test and the clearing of the flag share one lock. Otherwise a submit between
        // them would still see the flag set, queue no turn and leave its work waiting.
        if (closing_ || clientWork_.empty()) {
            clientTurnQueued_ = false;
            return;
        }
    }
    // Queues a new turn instead of looping, so a tick or a wake that is already waiting runs
    // before the next request.
    queue_->async([this] { serveClient(); });
}

void FanService::start() {
    using namespace std::chrono;
    maintenanceTimer_ = std::make_unique<dispatch::Timer>(*maintenance_, seconds(300), seconds(86400), seconds(60),
                                                          [this] { runMaintenance(); });
    maintenanceTimer_->resume();
    timer_ = std::make_unique<dispatch::Timer>(*queue_, milliseconds(200), seconds(1), milliseconds(100),
                                               [this] { tick(false); });
    timer_->resume();
}

// Reads only environment_, which does not change after construction, so it can run on the
// maintenance queue beside a tick.
void FanService::runMaintenance() const {
    const UpdateStorageJanitor::Result result =
        UpdateStorageJanitor::clean(environment_.updateRoot, std::chrono::system_clock::now(), 86400, updaterRunning());
    if (!result.removed.empty()) {
        log::system("Ostrel helper removed %ld finished update folders", {static_cast<long>(result.removed.size())});
    }
}

// MARK: - Sleep, wake and exit

void FanService::willSleep() {
    // Set before the hand-back and kept until wake: tick returns at once while it is set, so
    // nothing forces the fans again in between.
    sleeping_ = true;
    engine_.resetRamp();
    manualRequestedAt_.clear();
    // Each attempt reads first and writes only if a fan is still manual, so success means a
    // reading that confirms the hand-back, not merely a write that did not throw. If all attempts
    // fail, owned_ stays true and the ticks after wake carry on.
    for (int attempt = 0; owned_ && attempt < sleepAttempts; ++attempt) {
        try {
            fans_ = device_->readFans();
        } catch (const std::exception& error) {
            lastError_ = error.what();
            // Without a reading there is nothing to confirm, so one blind hand-back is made.
            // Ownership and marker stay, because the result is unknown.
            releaseUnread();
            return;
        }
        if (!anyManual(fans_)) {
            try {
                marker_.clear();
            } catch (const std::exception&) {
            }
            owned_ = false;
            return;
        }
        try {
            device_->setSystem(std::nullopt);
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(attemptPause);
    }
}

void FanService::didWake() {
    queue_->async([this] {
        // Must come before the tick, which would otherwise return without doing anything. The
        // connection is restored before the sensors are discovered, since the sampler works
        // through the device.
        sleeping_ = false;
        engine_.resetRamp();
        device_->forgetAfterWake();
        device_->reconnectIfNeeded();
        sampler_->discover();
        tick(true);
    });
}

// Returns true when no hand-back is left to do, and false when the attempts ran out without a
// reading that shows every fan released.
bool FanService::shutdown() {
    if (timer_) timer_->cancel();
    if (!owned_) {
        std::vector<ControlledFan> current;
        try {
            current = device_->readFans();
        } catch (const std::exception&) {
            return true;
        }
        // Manual fans that are not owned are left alone if a known controller is running;
        // otherwise they are handed back below like our own.
        if (!anyManual(current) || runningController()) return true;
    }
    for (int attempt = 0; attempt < exitAttempts; ++attempt) {
        try {
            std::vector<ControlledFan> current = device_->readFans();
            if (!anyManual(current)) {
                try {
                    marker_.clear();
                } catch (const std::exception&) {
                }
                return true;
            }
            try {
                device_->setSystem(std::nullopt);
            } catch (const std::exception&) {
            }
        } catch (const std::exception& error) {
            lastError_ = error.what();
            // Unlike before sleep, a failed reading does not end the loop. The blind release is
            // repeated, but only a later good reading can turn the result into true.
            releaseUnread();
        }
        std::this_thread::sleep_for(attemptPause);
    }
    return false;
}

void FanService::releaseUnread() {
    std::vector<std::int64_t> ids;
    // A failed reading leaves fans_ as it was, so the ids of the last good one are still available
    // here.
    for (const ControlledFan& fan : fans_) ids.push_back(fan.id);
    if (ids.empty()) {
        // Nothing read since start (an adopted marker): the SMC's fan count, or every index a Mac
        // can have, so that no fan an earlier run forced stays forced.
        std::int64_t count = SMCFanDevice::maximumFanCount;
        try {
            count = device_->fanCount();
        } catch (const std::exception&) {
        }
        for (std::int64_t id = 0; id < count; ++id) ids.push_back(id);
    }
    device_->setSystemUnread(ids);
}

// MARK: - The control tick

void FanService::tick(bool force) {
    if (sleeping_) return;

    // This is the temperature of the previous pass; the new sample is taken further down.
    const std::optional<double> hottest = thermal_.highestCPUGPU();
    const double sampleAge = wallNow().secondsSinceReferenceDate - thermalAt_.secondsSinceReferenceDate;
    const bool idle = policy_.mode == FanPolicyMode::system && !owned_ && !engine_.protecting() && !updatePinned_ &&
                      (!hottest || *hottest < idleBelowCelsius) && sampleAge < idleFreshSeconds && !force;
    if (idle) {
        // The first idle tick makes the count 1 and is skipped, the second makes it 2 and runs a
        // full pass. Any tick that is not idle starts the count again.
        if (++idleTicks_ % 2 != 0) return;
    } else {
        idleTicks_ = 0;
    }

    // One pass: "FNum" is read once, and a hand-back within it uses the pass's reading until a write.
    const SMCFanDevice::Pass pass(*device_);
    device_->reconnectIfNeeded();
    try {
        fans_ = device_->readFans();
        readFailingSince_.reset();
    } catch (const std::exception& error) {
        lastError_ = error.what();
        const double now = continuousNow();
        // Keeps the time of the first failure until a reading succeeds, so short gaps do not
        // release the fans. Once the grace period is over, every further failing tick releases
        // them again.
        if (!readFailingSince_) readFailingSince_ = now;
        if (owned_ && now - *readFailingSince_ > engine_.limits().unknownGraceSeconds) releaseUnread();
        return;
    }
    if (fans_.empty()) {
        owned_ = false;
        lastError_.reset();
        return;
    }

    // Settled before the ownership check, because both that check and the choice of targets below
    // depend on it.
    updatePinned_ = updateTransferValid();

    // Some fan is manual but not ours. A known controller or an update is left in charge, and the
    // tick ends before sampling, so the temperatures stay as they were. With neither running, the
    // fans are adopted and the decision below keeps or releases them.
    if (anyManual(fans_) && !owned_) {
        // One scan of the process list serves both questions.
        const std::vector<RunningProcess> processes = environment_.processes();
        if (std::optional<std::string> controller = controllerIn(processes)) {
            external_ = std::move(controller);
            engine_.resetRamp();
            lastError_.reset();
            return;
        }
        if (updatePinned_ || updaterIn(processes)) {
            external_ = std::string(updateController);
            return;
        }
        owned_ = true;
        device_->assumeUnlocked();
    }
    external_.reset();

    const bool extras = needsExtraSensors(policy_);
    ThermalSnapshot snapshot = sampler_->sample(extras);
    if (extras) {
        std::vector<std::string> sensors;
        for (const FanCurveRule& rule : policy_.rules) {
            if (rule.source.rfind(ThermalSnapshot::sensorPrefix, 0) == 0)
                sensors.push_back(rule.source.substr(ThermalSnapshot::sensorPrefix.size()));
        }
        // Adds the sensors named in the rules to the sample. The list is empty when "highest" is
        // the only source that asked for extras.
        sampler_->read(sensors, snapshot);
    }
    thermal_ = std::move(snapshot);
    thermalAt_ = wallNow();

    // An update in force bypasses both policy and engine. A fan without valid data gets no target,
    // so applyManual releases it if it is manual.
    if (updatePinned_) {
        std::map<std::int64_t, double> targets;
        for (const ControlledFan& fan : fans_) {
            if (fan.valid()) targets[fan.id] = fan.maximum;
        }
        apply(FanCommand::manual(std::move(targets)));
        return;
    }
    const double now = continuousNow();
    const FanPolicy* decideWith = &policy_;
    // For 60 s after a refusal the same policy is decided as system control. Refused at 100 s, it
    // is tried again from 160 s on; a different policy, or thermal protection already active, ends
    // the wait at once.
    if (refused_ && refused_->policy == policy_ && now - refused_->at < refusalWindowSeconds && !engine_.protecting()) {
        decideWith = &FanPolicy::system;
    } else {
        refused_.reset();
    }
    apply(engine_.decide(*decideWith, thermal_, fans_, now));
}

void FanService::apply(const FanCommand& command) {
    if (command.isManual()) {
        applyManual(command.targets);
    } else {
        applySystem();
    }
}

// Stores the cause first and ignores a failure of the hand-back, so the status shows the original
// error.
void FanService::manualFailure(const std::string& description) {
    lastError_ = description;
    try {
        device_->setSystem(std::nullopt);
    } catch (const std::exception&) {
    }
}

void FanService::applyManual(const std::map<std::int64_t, double>& targets) {
    if (!owned_) {
        try {
            // The marker must exist before the first forced write: if the process dies afterwards,
            // the next start finds it and knows the fans were forced. If it cannot be claimed or
            // validated, no speed is forced.
            if (marker_.exists()) {
                marker_.validateProtectedExisting();
            } else {
                marker_.claim();
            }
        } catch (const std::exception& error) {
            manualFailure(error.what());
            return;
        }
        owned_ = true;
    }

    std::vector<std::int64_t> release;
    for (const ControlledFan& fan : fans_) {
        // A manual fan without a target would keep its old forced speed. With fans 0 and 1 manual
        // and a target only for 0, fan 1 is released before 0 is set.
        if (fan.mode == 1 && targets.count(fan.id) == 0) release.push_back(fan.id);
    }
    if (!release.empty()) {
        try {
            device_->setSystem(release);
        } catch (const std::exception& error) {
            manualFailure(error.what());
            return;
        }
    }

    const double now = continuousNow();
    for (const ControlledFan& fan : fans_) {
        if (!targets.empty() && targets.count(fan.id) != 0 && fan.mode != 1) {
            // try_emplace keeps the time of the first request, so repeating the request every tick
            // does not restart the wait. The entry goes once the fan reports mode 1 or loses its
            // target.
            manualRequestedAt_.try_emplace(fan.id, now);
        } else {
            manualRequestedAt_.erase(fan.id);
        }
    }
    std::set<std::int64_t> stuck;
    bool refusedNow = false;
    for (const auto& [id, at] : manualRequestedAt_) {
        if (now - at >= stuckAfterSeconds) stuck.insert(id);
        if (now - at >= refusedAfterSeconds) refusedNow = true;
    }
    // One fan that holds out too long ends the attempt for all of them. The request times are
    // cleared so that the retry gets its full waiting time.
    if (refusedNow) {
        refused_ = Refusal{policy_, now};
        manualRequestedAt_.clear();
        engine_.resetRamp();
        lastError_ = std::string(refusalMessage);
        try {
            device_->setSystem(std::nullopt);
        } catch (const std::exception&) {
        }
        return;
    }
    try {
        device_->setManual(targets, fans_, stuck);
        lastError_.reset();
    } catch (const std::exception& error) {
        manualFailure(error.what());
    }
}

void FanService::applySystem() {
    manualRequestedAt_.clear();
    // While the Mac's refusal holds, its message stays: the fans are with macOS because of it.
    const auto clearError = [this] {
        if (!refused_) lastError_.reset();
    };
    // Fans that are not owned are never written from here.
    if (!owned_) {
        clearError();
        return;
    }
    if (anyManual(fans_)) {
        try {
            device_->setSystem(std::nullopt);
            lastError_.reset();
        } catch (const std::exception& error) {
            lastError_ = error.what();
        }
        // Ownership is kept after the write. Only a later tick whose reading shows no manual fan
        // goes on to clear the marker and drop it.
        return;
    }
    try {
        // If clearing throws, owned_ stays true and the next full tick tries again.
        marker_.clear();
        owned_ = false;
        clearError();
    } catch (const std::exception& error) {
        lastError_ = error.what();
    }
}

// MARK: - Policy operations

void FanService::setPolicy(const FanPolicy& policy) {
    // Sending the same policy again neither ends a refusal early nor restarts the request times.
    if (!(policy == policy_)) {
        refused_.reset();
        manualRequestedAt_.clear();
    }
    policy_ = policy;
    tick(true);
}

void FanService::restoreSystemExplicitly() {
    policy_ = FanPolicy::system;
    refused_.reset();
    bool forced = anyManual(fans_);
    if (!forced) {
        try {
            // fans_ may be out of date, or empty before the first tick, so a fresh reading is
            // tried before concluding that nothing is forced.
            forced = anyManual(device_->readFans());
        } catch (const std::exception&) {
            forced = false;
        }
    }
    if (forced && !runningController()) {
        // applySystem does nothing for fans that are not owned. Taking ownership first also skips
        // the tick's check for a running updater, at which it would stand back.
        owned_ = true;
        device_->assumeUnlocked();
    }
    tick(true);
}

// MARK: - Other programs and the update

std::vector<std::string> FanService::processNames() const {
    std::vector<std::string> names;
    for (RunningProcess& process : environment_.processes()) names.push_back(std::move(process.name));
    return names;
}

std::optional<std::string> FanService::runningController() const { return controllerIn(environment_.processes()); }

bool FanService::updaterRunning() const { return updaterIn(environment_.processes()); }

std::optional<std::string> FanService::controllerIn(const std::vector<RunningProcess>& processes) {
    std::set<std::string_view> running;
    for (const RunningProcess& process : processes) running.insert(process.name);
    // The order of knownControllers decides, not that of the processes: if two are running, the
    // one listed first is reported. Names must match exactly.
    for (std::string_view controller : knownControllers) {
        if (running.count(controller) != 0) return std::string(controller);
    }
    return std::nullopt;
}

bool FanService::updaterIn(const std::vector<RunningProcess>& processes) {
    return std::any_of(processes.begin(), processes.end(), [](const RunningProcess& process) {
        return UpdaterPresence::isUpdater(process.name, process.effectiveUser);
    });
}

bool FanService::updateTransferValid() const {
    return environment_.transferValid(build_.value_or(""), environment_.clock->wallSeconds());
}

// MARK: - Status

FanHelperStatus FanService::status(const std::optional<std::string>& error) const {
    // all_of is true for an empty list, hence the separate test. A single invalid fan makes the
    // whole Mac unsupported.
    const bool supported =
        !fans_.empty() && std::all_of(fans_.begin(), fans_.end(), [](const ControlledFan& fan) { return fan.valid(); });
    const FanEngine::Reason reason = engine_.reason();
    const std::string reasonName(rawValue(reason));

    std::string message;
    // The first matching case wins, so sleep hides an external controller, and both hide the
    // engine's reason.
    if (fans_.empty()) {
        message = "Passive monitoring · this Mac has no controllable fans";
    } else if (sleeping_) {
        message = "macOS controls the fans while the Mac sleeps";
    } else if (external_ && *external_ == updateController) {
        message = "Ostrel is updating";
    } else if (external_) {
        message = "External fan control · switch " + *external_ + " to automatic";
    } else if (updatePinned_) {
        message = "Update cooling protection · Max retained";
    } else {
        switch (reason) {
        case FanEngine::Reason::system: message = "System control"; break;
        case FanEngine::Reason::fixed:
        // "Starting" shows while the engine wants forced speeds but ownership has not been taken,
        // for instance after the marker could not be claimed.
        case FanEngine::Reason::rules: message = owned_ ? "Ostrel controls fans" : "Starting Ostrel fan control"; break;
        case FanEngine::Reason::rulesIdle: message = "Ostrel · macOS controls the fans below your rules"; break;
        case FanEngine::Reason::protection: message = "Thermal protection · Max until below 85°C"; break;
        case FanEngine::Reason::temperatureUnknown:
            message = "macOS controls the fans · CPU/GPU temperature unavailable";
            break;
        case FanEngine::Reason::noFans: message = "Passive monitoring · this Mac has no controllable fans"; break;
        }
    }

    // An error passed by the caller takes precedence over the stored one. Update cooling counts as
    // protection here, although the engine knows nothing of it.
    FanHelperStatus status(supported, owned_, engine_.protecting() || updatePinned_, message, fans_,
                           error ? error : lastError_);
    status.engine = FanPolicyRequest::currentEngine;
    status.helperBuild = build_;
    status.updateMaximumPinned = updatePinned_;
    ThermalProtectionObservation observation;
    // Still the distant past if no sample has been taken yet.
    observation.sampledAt = thermalAt_;
    if (std::optional<ThermalSnapshot::Reading> hottest = thermal_.hottest()) {
        observation.hottestKey = hottest->key;
        observation.hottestCelsius = hottest->celsius;
    }
    observation.validReadings.insert(thermal_.cpu.begin(), thermal_.cpu.end());
    observation.validReadings.insert(thermal_.gpu.begin(), thermal_.gpu.end()); // a CPU value wins
    observation.reason = reasonName;
    status.thermalObservation = std::move(observation);
    status.fanCountReported = static_cast<std::int64_t>(fans_.size());
    status.policy = policy_;
    status.reason = reasonName;
    status.externalController = external_;
    status.temperatureUnknown = reason == FanEngine::Reason::temperatureUnknown;
    status.sleeping = sleeping_;
    return status;
}

std::vector<std::uint8_t> FanService::statusData(const std::optional<std::string>& error) const {
    try {
        const std::string encoded = status(error).encode();
        return {encoded.begin(), encoded.end()};
    } catch (const std::exception&) {
        // A status that cannot be encoded becomes empty data, so the caller gets a result instead
        // of an exception.
        return {};
    }
}

} // namespace ostrel
