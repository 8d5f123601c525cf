#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

// The decisions recovery rests on: what a stage's durable state word allows, the order of the last
// steps of a completion, and proofs, from a fresh read-back sample of the fans, of where cooling
// stands. Pure functions of their arguments and the caller's closures, which run synchronously on the
// caller's thread; any thread.
struct UpdateRecovery {
    UpdateRecovery() = delete;

    static constexpr const char* rollbackNotAuthorized = "Rollback is not authorized by this update's durable state.";
    static constexpr const char* nativeReadbackIncomplete = "Native cooling readback is incomplete or stale.";
    static constexpr const char* controllerAcquiredFans = "A controller acquired fans during the native-only update.";
    static constexpr const char* passiveReadbackChanged = "Fanless readback changed or became unavailable.";
    static constexpr const char* committedHelperUnconfirmed =
        "The committed helper's current cooling responsibility is unconfirmed.";

    // Returns when `state` is a word under which a rollback may run; throws UpdateFailure otherwise.
    // Words compare exactly: no case folding, nothing trimmed.
    static void requireRollback(const std::string& state);
    // "committed", "rolled-back" and "cancelled": the stage is final and is never rolled back.
    static bool isTerminal(const std::string& state);

    // Reads the state once; a terminal stage is finished as it stands, a rollback-authorizing one is
    // rolled back, anything else is refused without calling either closure.
    static void run(const std::function<std::string()>& state,
                    const std::function<void(const std::string&)>& finishRetained, const std::function<void()>& rollback);

    // `finalize` only after a successful handoff. After a failed one, the current owner is checked
    // and, if that cannot be confirmed either, protected; the handoff's error is rethrown.
    // `protectUnconfirmedOwner` must not throw.
    static void complete(const std::function<void()>& handoff, const std::function<void()>& verifyCurrentOwner,
                         const std::function<void()>& protectUnconfirmedOwner, const std::function<void()>& finalize);

    // The result record first, then the busy flag, then the guardian's signal; the first error stops.
    static void publish(const std::function<void()>& result, const std::function<void()>& clearBusy,
                        const std::function<void()>& signalDone);

    // macOS alone controls every fan of `capability`, as the sample taken at most a second before
    // `now` shows. Throws UpdateFailure.
    static void requireNativeReadback(const UpdateCoolingCapability& capability, const json::Json& readback, double now);

    // A fanless Mac is still fanless. Throws UpdateFailure(passiveReadbackChanged).
    static void requirePassiveReadback(const UpdateCoolingCapability& capability, const json::Json& readback, double now);

    // The committed daemon of `build` is ready, sees the fans of `capability` (when given) and holds
    // cooling as it reports, as the fresh sample shows. Throws UpdateFailure.
    static void requireCommittedHelper(const FanHelperStatus& status, std::int64_t build, const json::Json& readback,
                                       double now, const std::optional<UpdateCoolingCapability>& capability);
};

namespace update {

// The capability of a record, or nothing when it cannot be built.
std::optional<UpdateCoolingCapability> capabilityOf(const json::Json& record);

// The fans a sample describes: fan i with the limits of `capability` and the i-th mode, target and
// speed. The lists must be as long as the capability.
std::vector<ControlledFan> sampledFans(const UpdateCoolingCapability& capability, const std::vector<std::int64_t>& modes,
                                       const std::vector<double>& targets, const std::vector<double>& speeds);

} // namespace update

} // namespace ostrel
