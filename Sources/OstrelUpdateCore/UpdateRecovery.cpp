/*
 * Holds the rules for finishing or undoing an interrupted update and for accepting that the fans
 * have a confirmed owner. The sequencing methods take their steps as callbacks and fix only the
 * order and what happens on failure. The read-back methods compare a fresh sample with a known
 * capability or helper status and throw UpdateFailure at the first mismatch. They rely on
 * sampledLists() to prove the list lengths before an element is indexed.
 */
#include "OstrelUpdateCore/UpdateRecovery.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <string_view>

#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

namespace {

// No word is in both lists, and a word in neither makes run() throw before a callback other than
// state() is called.
constexpr std::array<std::string_view, 4> rollbackStates = {"prepared", "applying", "restoring", "restoring-hot-max"};
constexpr std::array<std::string_view, 3> terminalStates = {"committed", "rolled-back", "cancelled"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, const std::string& word) {
    for (auto candidate : words)
        if (candidate == word) return true;
    return false;
}

// The three per-fan lists of a sample, each as long as `count`.
struct SampledLists {
    std::vector<std::int64_t> modes;
    std::vector<double> targets;
    std::vector<double> speeds;
};

// Gives all three lists or nothing. A count of 0 still needs the three keys, each with an empty
// array.
std::optional<SampledLists> sampledLists(const json::Json& readback, std::size_t count) {
    auto modes = update::integers(readback, "fan_modes");
    auto targets = update::numbers(readback, "fan_targets");
    auto speeds = update::numbers(readback, "fan_rpm");
    if (!modes || !targets || !speeds || modes->size() != count || targets->size() != count || speeds->size() != count)
        return std::nullopt;
    return SampledLists{std::move(*modes), std::move(*targets), std::move(*speeds)};
}

} // namespace

void UpdateRecovery::requireRollback(const std::string& state) {
    if (!contains(rollbackStates, state)) throw UpdateFailure(rollbackNotAuthorized);
}

bool UpdateRecovery::isTerminal(const std::string& state) { return contains(terminalStates, state); }

void UpdateRecovery::run(const std::function<std::string()>& state,
                         const std::function<void(const std::string&)>& finishRetained,
                         const std::function<void()>& rollback) {
    auto word = state();
    // Terminal words must be handled first, because requireRollback() would refuse them:
    // "committed" goes to finishRetained, "applying" goes on to rollback.
    if (isTerminal(word)) return finishRetained(word);
    requireRollback(word);
    rollback();
}

void UpdateRecovery::complete(const std::function<void()>& handoff, const std::function<void()>& verifyCurrentOwner,
                              const std::function<void()>& protectUnconfirmedOwner,
                              const std::function<void()>& finalize) {
    try {
        handoff();
    } catch (...) {
        // Kept so that the caller sees why the handoff failed. An error from verifyCurrentOwner is
        // dropped after it triggers the protection, but one thrown by protectUnconfirmedOwner
        // leaves in place of this one.
        auto handoffError = std::current_exception();
        try {
            verifyCurrentOwner();
        } catch (...) {
            protectUnconfirmedOwner();
        }
        std::rethrow_exception(handoffError);
    }
    // Reached only when the handoff succeeded; a verified owner after a failed handoff does not
    // finalize.
    finalize();
}

void UpdateRecovery::publish(const std::function<void()>& result, const std::function<void()>& clearBusy,
                             const std::function<void()>& signalDone) {
    // The order matters: whoever wakes on the signal finds the result published and the busy state
    // cleared. A step that throws stops the ones after it.
    result();
    clearBusy();
    signalDone();
}

void UpdateRecovery::requireNativeReadback(const UpdateCoolingCapability& capability, const json::Json& readback,
                                           double now) {
    auto incomplete = [] { throw UpdateFailure(nativeReadbackIncomplete); };
    if (!readback.is_object() || readback.empty() || !update::fresh(readback, now)) incomplete();
    auto temperature = update::number(readback, "temperature");
    // Both ends pass: 20 and 150 are accepted, 19.9 is not.
    if (!temperature || *temperature < 20 || *temperature > 150) incomplete();
    auto sampled = update::capabilityOf(readback);
    if (!sampled || *sampled != capability) incomplete();
    auto lists = sampledLists(readback, capability.count());
    if (!lists) incomplete();

    // The sample's own description matched above; this derives a capability again from the sampled
    // modes, targets and speeds, so live values that no longer fit are caught as changed fans.
    if (UpdateCoolingCapability(update::sampledFans(capability, lists->modes, lists->targets, lists->speeds)) !=
        capability)
        throw UpdateFailure(UpdateCoolingCapability::fansChanged);
    // Comes last, so this message means a complete sample of the right fans in which at least one
    // fan is not in mode 0.
    for (auto mode : lists->modes)
        if (mode != 0) throw UpdateFailure(controllerAcquiredFans);
}

void UpdateRecovery::requirePassiveReadback(const UpdateCoolingCapability& capability, const json::Json& readback,
                                            double now) {
    // A record that is empty or no object becomes nothing here, so the condition below can refuse
    // it before *sampled is read.
    auto sampled = readback.is_object() && !readback.empty() ? update::capabilityOf(readback) : std::nullopt;
    if (!capability.passive() || !sampled || update::boolean(readback, "passive") != std::optional<bool>(true) ||
        !update::fresh(readback, now) || *sampled != capability || !sampledLists(readback, 0))
        throw UpdateFailure(passiveReadbackChanged);
}

void UpdateRecovery::requireCommittedHelper(const FanHelperStatus& status, std::int64_t build, const json::Json& readback,
                                            double now, const std::optional<UpdateCoolingCapability>& capability) {
    // Without a known capability the helper must report fans, since validate() is told not to
    // expect a fanless machine.
    if (capability) capability->requireHelper(status, build);
    else UpdateReadiness::validate(status, build, false);

    // Sorting puts the fan with id i at position i, which is how the sampled lists are ordered.
    auto fans = update::sortedById(status.fans);
    auto unconfirmed = [] { throw UpdateFailure(committedHelperUnconfirmed); };
    if (!update::fresh(readback, now)) unconfirmed();
    auto lists = sampledLists(readback, fans.size());
    if (!lists) unconfirmed();
    for (std::size_t i = 0; i < fans.size(); ++i)
        if (lists->modes[i] != fans[i].mode || lists->modes[i] > 1) unconfirmed();
    // numbers() already let only finite samples through, so the value that can still fail here is
    // the helper's own actual speed.
    for (std::size_t i = 0; i < fans.size(); ++i)
        if (!std::isfinite(lists->targets[i]) || !std::isfinite(lists->speeds[i]) || !std::isfinite(fans[i].actual))
            unconfirmed();
    for (std::size_t i = 0; i < fans.size(); ++i) {
        const auto& fan = fans[i];
        double target = lists->targets[i];
        // The helper and the sample may differ by less than 10: 5000 against 5009 passes, 5010
        // does not.
        if (!(std::fabs(target - fan.target) < 10)) unconfirmed();
        if (fan.mode != 0 && !(target > 0 && target >= fan.allowedMinimum() && target <= fan.maximum)) unconfirmed();
    }
    for (std::size_t i = 0; i < fans.size(); ++i) {
        const auto& fan = fans[i];
        if (fan.mode != 0 && !(fan.allowedMinimum() <= fan.target && fan.actual > 0 && lists->speeds[i] > 0))
            unconfirmed();
    }
    // A helper that does not claim control must leave each fan in mode 0; one that does may still
    // report fans in mode 0.
    if (!status.controlling)
        for (auto mode : lists->modes)
            if (mode != 0) unconfirmed();
}

} // namespace ostrel
