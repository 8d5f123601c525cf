/*
 * Decides whether fans are in an acceptable state, from two kinds of evidence: the status a helper
 * reports and the heartbeat record a guardian writes. The status check throws on the first broken
 * rule, while the heartbeat checks answer false. Heartbeat checks first test age and flags, then
 * build a capability from the record, and only then compare the per-fan lists with it, because the
 * lists are indexed by the capability's fan count. The helpers in the update namespace also serve
 * UpdateRecovery, which in turn supplies the native read-back check used here.
 */
#include "OstrelUpdateCore/UpdateReadiness.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

namespace update {

std::vector<ControlledFan> sortedById(std::vector<ControlledFan> fans) {
    std::stable_sort(fans.begin(), fans.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return fans;
}

bool idsAreIndexes(const std::vector<ControlledFan>& sorted) {
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i].id != static_cast<std::int64_t>(i)) return false;
    return true;
}

// Turns a record that the constructor refuses into nothing, so callers can test instead of catch.
// Exceptions other than UpdateFailure still pass through.
std::optional<UpdateCoolingCapability> capabilityOf(const json::Json& record) {
    try {
        return UpdateCoolingCapability(record);
    } catch (const UpdateFailure&) {
        return std::nullopt;
    }
}

// The three lists must hold at least capability.count() elements; they are indexed without a
// check, so callers compare the lengths first. A fan's id is its position in the lists.
std::vector<ControlledFan> sampledFans(const UpdateCoolingCapability& capability, const std::vector<std::int64_t>& modes,
                                       const std::vector<double>& targets, const std::vector<double>& speeds) {
    std::vector<ControlledFan> fans;
    for (std::size_t i = 0; i < capability.count(); ++i)
        fans.push_back(ControlledFan{static_cast<std::int64_t>(i), capability.minimums()[i], capability.maximums()[i],
                                     speeds[i], targets[i], modes[i], std::nullopt});
    return fans;
}

} // namespace update

void UpdateReadiness::validate(const FanHelperStatus& status, std::int64_t build, bool expectedFanless) {
    // Always throws, so the code after a failed check may rely on that check, such as the
    // dereference of helperBuild.
    auto fail = [] { throw UpdateFailure(verificationFailed); };
    if (!status.helperBuild || *status.helperBuild != std::to_string(build)) fail();
    if (status.protocolVersion != FanHelperStatus::currentProtocolVersion) fail();
    if (!status.supported && !expectedFanless) fail();
    if (expectedFanless) {
        // The count must be reported as 0: an empty fan list with no reported count is refused,
        // since a missing value does not equal 0.
        if (!status.fans.empty() || status.fanCountReported != std::optional<std::int64_t>(0)) fail();
    } else if (status.fans.empty() || status.fans.size() > update::maximumFans) {
        fail();
    }
    auto sorted = update::sortedById(status.fans);
    // Ids 1, 0 pass once sorted; 0, 2 and 0, 0 fail, so a gap or a duplicate is refused.
    if (!update::idsAreIndexes(sorted)) fail();
    for (const auto& fan : sorted) {
        if (!fan.valid() || (fan.mode != 0 && fan.mode != 1)) fail();
        // Written as a negated conjunction so that a NaN fails too. With an allowed minimum of
        // 2000 and a maximum of 6000, the target must lie in 2000 to 6000 and the actual speed
        // must be at least 1600.
        if (fan.mode == 1 && !(fan.target > 0 && fan.target >= fan.allowedMinimum() && fan.target <= fan.maximum &&
                               fan.actual > 0 && fan.actual >= 0.8 * fan.allowedMinimum()))
            fail();
    }
    if (status.commandError) fail();
}

namespace {

// Not the opposite of isTrue: a missing key or a value that is not a Boolean satisfies neither, so
// a damaged record cannot pass as a clear "false".
bool isFalse(const json::Json& heartbeat, std::string_view key) {
    return update::boolean(heartbeat, key) == std::optional<bool>(false);
}

bool isTrue(const json::Json& heartbeat, std::string_view key) {
    return update::boolean(heartbeat, key) == std::optional<bool>(true);
}

} // namespace

bool UpdateHeartbeat::maximum(const json::Json& heartbeat, double now) {
    if (!update::fresh(heartbeat, now) || !isTrue(heartbeat, "maximum")) return false;
    auto capability = update::capabilityOf(heartbeat);
    // With zero fans the loop below would have nothing to refuse and the answer would be true.
    if (!capability || capability->passive()) return false;
    auto modes = update::integers(heartbeat, "fan_modes");
    auto targets = update::numbers(heartbeat, "fan_targets");
    auto speeds = update::numbers(heartbeat, "fan_rpm");
    if (!modes || !targets || !speeds) return false;
    // Compares length and values at once: two fans need exactly [1, 1].
    if (*modes != std::vector<std::int64_t>(capability->count(), 1)) return false;
    if (targets->size() != capability->count() || speeds->size() != targets->size()) return false;
    for (std::size_t i = 0; i < capability->count(); ++i) {
        double target = (*targets)[i], speed = (*speeds)[i];
        double minimum = capability->minimums()[i], maximum = capability->maximums()[i];
        // For a maximum of 6000 a target of 5991 passes, while 5990 and 6001 fail; the speed below
        // must then reach 5700.
        if (!(target > 0 && target >= minimum && target <= maximum && std::fabs(target - maximum) < 10)) return false;
        if (!(speed > 0 && speed >= 0.95 * maximum)) return false;
    }
    return true;
}

bool UpdateHeartbeat::isProtected(const json::Json& heartbeat, double now) {
    // Anything but a true flag, a missing one included, leads to the stricter reading below, where
    // the fans must be held.
    if (isTrue(heartbeat, "nativeSystemOnly")) {
        if (!update::fresh(heartbeat, now) || !isFalse(heartbeat, "holding") || !isTrue(heartbeat, "observing"))
            return false;
        auto capability = update::capabilityOf(heartbeat);
        if (!capability) return false;
        try {
            // The record is checked against its own capability, so what this adds is the
            // temperature range, the list lengths, the rebuilt fans and that each mode is 0.
            UpdateRecovery::requireNativeReadback(*capability, heartbeat, now);
            return true;
        } catch (const UpdateFailure&) {
            return false;
        }
    }

    if (!update::fresh(heartbeat, now) || !isTrue(heartbeat, "holding") || !isFalse(heartbeat, "observing") ||
        !isTrue(heartbeat, "spinning"))
        return false;
    auto capability = update::capabilityOf(heartbeat);
    if (!capability) return false;
    auto modes = update::integers(heartbeat, "fan_modes");
    auto targets = update::numbers(heartbeat, "fan_targets");
    auto speeds = update::numbers(heartbeat, "fan_rpm");
    if (!modes || !targets || !speeds) return false;
    if (modes->size() != capability->count() || targets->size() != capability->count() ||
        speeds->size() != capability->count())
        return false;
    // Passive records have no spinning fans to judge, so their own flag decides, though the
    // "spinning" flag was still required above.
    if (capability->passive()) return isTrue(heartbeat, "passive");
    // spinning() also proves that the described fans give back this very capability.
    return capability->spinning(update::sampledFans(*capability, *modes, *targets, *speeds));
}

bool UpdateHeartbeat::observing(const json::Json& heartbeat, double now) {
    return update::fresh(heartbeat, now) && isFalse(heartbeat, "holding") && isTrue(heartbeat, "observing");
}

} // namespace ostrel
