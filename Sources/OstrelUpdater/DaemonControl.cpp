/*
 * Steers the fan daemon's launchd job through launchctl, asks the daemon itself through the
 * context's helper call and judges the answers. Before a file swap, stopForProtectedSwap stops the
 * job and holds the fans; afterwards handoff can restart it, waits with ready and accepts only a
 * status that passes confirmed. The host's ownStoppedHelper flag links these calls. Native-only
 * cooling leaves the job unpaused and is judged by a hardware sample instead.
 */
#include "OstrelUpdater/DaemonControl.hpp"

#include <cmath>
#include <exception>

#include "FanControlCore/FanControlIdentity.hpp"
#include "FanControlCore/RecoveryOwnershipMarker.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdater/GuardianRecords.hpp"
#include "OstrelUpdater/MaxInsurance.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel::updater {

std::string DaemonControl::label() const {
    return std::string(context_.modernSystem() ? FanControlIdentity::helper : FanControlIdentity::legacyHelper);
}

std::string DaemonControl::target() const { return "system/" + label(); }

// Either sign is enough. Before a capability has been captured, the host's flag decides alone.
bool DaemonControl::nativeOnly() const {
    const auto& captured = context_.host.insuranceCapability();
    return (captured && captured->passive()) || context_.host.nativeSystemOnly();
}

void DaemonControl::launchctl(const std::vector<std::string>& arguments, double timeout) {
    context_.launchctl(arguments, timeout);
}

void DaemonControl::pauseHelperForInsurance() {
    if (nativeOnly()) return;
    launchctl({"kill", "SIGSTOP", target()}, pauseLimit);
    // Set only after launchctl has returned: if the pause throws, the flag keeps its old value.
    context_.host.ownStoppedHelper() = true;
}

void DaemonControl::resumeHelper() {
    if (nativeOnly()) return;
    launchctl({"kill", "SIGCONT", target()}, pauseLimit);
    context_.host.ownStoppedHelper() = false;
}

// Also serves as the test for the older helper being in use: empty under native-only cooling and
// on macOS 13 or later.
std::optional<UpdateLegacyHelper> DaemonControl::legacySystemHelper() const {
    if (nativeOnly() || context_.modernSystem()) return std::nullopt;
    return UpdateLegacyHelper(UpdateLegacyHelper::Paths::system(), 0, 0);
}

bool DaemonControl::legacyLoaded() const {
    return context_.services->SMJobCopyDictionary(platform::kSMDomainSystemLaunchd, FanControlIdentity::legacyHelper)
        .has_value();
}

void DaemonControl::stopLegacyService() {
    if (legacyLoaded()) launchctl({"bootout", target()}, bootLimit);
    // Cleared without a boot-out too, since a job that is not loaded has no stopped instance to
    // resume.
    context_.host.ownStoppedHelper() = false;
}

void DaemonControl::restartHelper() {
    // On older systems the job is booted out and in again so that launchd reads the plist as it is
    // now; kickstart alone would keep the definition already loaded.
    if (legacySystemHelper()) {
        stopLegacyService();
        launchctl({"bootstrap", "system",
                   std::string(FixedPaths::launchDaemons) + "/" + std::string(FanControlIdentity::legacyHelper) +
                       ".plist"},
                  bootLimit);
    }
    // A running instance, paused or not, is killed and the job started again.
    launchctl({"kickstart", "-k", target()}, bootLimit);
    context_.host.ownStoppedHelper() = false;
}

void DaemonControl::restartLoadedHelper() {
    if (!context_.services->SMJobCopyDictionary(platform::kSMDomainSystemLaunchd, label()).has_value()) return;
    launchctl({"kickstart", "-k", target()}, bootLimit);
    context_.host.ownStoppedHelper() = false;
}

void DaemonControl::restoreLegacyHelper(const std::string& stage) {
    if (nativeOnly() || context_.modernSystem()) return;
    const json::Json journal = context_.host.load(stageFile(stage, journalFile));
    const auto replaced = journal.find("legacyHelper");
    // Only a literal true counts. The test comes before the service is stopped, so a journal
    // without the preimage leaves the running helper alone.
    if (replaced == journal.end() || !replaced->is_boolean() || !replaced->get<bool>())
        throw UpdateFailure(missingLegacyPreimage);
    stopLegacyService();
    UpdateLegacyHelper(UpdateLegacyHelper::Paths::system(), 0, 0).restore(stage);
}

FanHelperStatus DaemonControl::ready(std::int64_t build, bool restore) {
    const double deadline = context_.monotonic() + readyLimit;
    std::exception_ptr last = std::make_exception_ptr(UpdateFailure(notReady));
    for (;;) {
        try {
            FanHelperStatus status = context_.callHelper(restore);
            // A captured capability brings its own check of the status against the build; without
            // one the general validation applies.
            if (const auto& captured = context_.host.insuranceCapability()) {
                captured->requireHelper(status, build);
            } else {
                UpdateReadiness::validate(status, build, false);
            }
            return status;
        } catch (...) {
            last = std::current_exception();
        }
        context_.pause(readyStep);
        if (context_.monotonic() >= deadline) std::rethrow_exception(last);
    }
}

// Below 85 °C, fans all in mode 0 are as good as a daemon that holds them. At 84.9 °C such a
// status passes; at 85.0 °C, or with no reading, it is refused.
bool DaemonControl::confirmed(const FanHelperStatus& status, const std::optional<double>& hottest,
                              const UpdateCoolingCapability& capability) {
    const bool held = status.controlling && status.safetyBoost && capability.spinning(status.fans);
    if (hottest && *hottest < hotTemperature) {
        const bool system =
            std::all_of(status.fans.begin(), status.fans.end(), [](const ControlledFan& fan) { return fan.mode == 0; });
        return system || held;
    }
    // Hot, or no temperature at all: only a daemon that visibly holds every fan at Max will do.
    if (capability.passive() || !held) return false;
    // With a maximum of 6000, a target of 5991 passes because it is 9 short, while 5990 fails
    // because the gap must stay under 10.
    return std::all_of(status.fans.begin(), status.fans.end(), [](const ControlledFan& fan) {
        return fan.mode == 1 && fan.target > 0 && fan.target >= fan.allowedMinimum() && fan.target <= fan.maximum &&
               std::fabs(fan.maximum - fan.target) < 10;
    });
}

void DaemonControl::handoff(const std::string& stage, std::int64_t build, bool guardianOwns, bool restartPausedHelper) {
    observeGuardian(context_, stage, guardianOwns);
    MaxInsurance hardware(context_);
    if (hardware.capability().passive() || context_.host.nativeSystemOnly()) {
        const json::Json readback = hardware.sample(); // before the time that judges it
        UpdateRecovery::requireNativeReadback(hardware.capability(), readback, context_.now());
        return;
    }
    if (restartPausedHelper) restartHelper();
    // Only this wait orders the return to system control, on every attempt; the polls below pass
    // false and merely read the status.
    ready(build, true);
    // The 3 seconds start once the daemon is ready. At least one status is judged, and because
    // each ready() may retry for its own 20 seconds, the window can run over.
    const double windowEnd = context_.monotonic() + confirmWindow;
    for (;;) {
        const FanHelperStatus status = ready(build, false);
        if (confirmed(status, hardware.hottest(), hardware.capability())) return;
        context_.pause(confirmStep);
        if (context_.monotonic() >= windowEnd) throw UpdateFailure(handoffUnconfirmed);
    }
}

// On success it returns with the fans held and, unless cooling is native-only, the job still
// stopped; the caller has to resume or restart it.
void DaemonControl::stopForProtectedSwap(bool requireRotation) {
    if (nativeOnly()) {
        MaxInsurance hardware(context_);
        hardware.hold();
        return;
    }
    // The signal is left out in one case: the older helper applies but is not loaded, so there is
    // no job to stop.
    if (!(legacySystemHelper() && !legacyLoaded())) {
        launchctl({"kill", "SIGSTOP", target()}, pauseLimit);
        context_.host.ownStoppedHelper() = true;
    }
    try {
        MaxInsurance hardware(context_);
        hardware.hold();
        if (requireRotation && !hardware.spinning()) throw UpdateFailure(rotationUnverified);
        RecoveryOwnershipMarker(context_.host.marker()).validateProtectedExisting();
    } catch (...) {
        // Undoes the stop so that a refused swap does not leave the daemon frozen. A failing
        // SIGCONT is swallowed, and the `throw` below passes on the first error.
        try {
            launchctl({"kill", "SIGCONT", target()}, pauseLimit);
        } catch (...) {
        }
        context_.host.ownStoppedHelper() = false;
        throw;
    }
}

} // namespace ostrel::updater
