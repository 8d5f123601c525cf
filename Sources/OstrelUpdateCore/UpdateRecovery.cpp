#include "OstrelUpdateCore/UpdateRecovery.hpp"

#include "OstrelUpdateCore/UpdateFailure.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"

namespace ostrel {

void UpdateRecovery::requireNativeReadback(const UpdateCoolingCapability& capability, const json::Json& readback,
                                           double now) {
    auto incomplete = [] { throw UpdateFailure(nativeReadbackIncomplete); };
    if (!readback.is_object() || readback.empty() || !update::fresh(readback, now)) incomplete();
    auto temperature = update::number(readback, "temperature");
    if (!temperature || *temperature < 20 || *temperature > 150) incomplete();
    auto sampled = update::capabilityOf(readback);
    if (!sampled || *sampled != capability) incomplete();
    auto modes = update::integers(readback, "fan_modes");
    auto targets = update::numbers(readback, "fan_targets");
    auto speeds = update::numbers(readback, "fan_rpm");
    if (!modes || !targets || !speeds || modes->size() != capability.count() || targets->size() != modes->size() ||
        speeds->size() != modes->size())
        incomplete();

    if (UpdateCoolingCapability(update::sampledFans(capability, *modes, *targets, *speeds)) != capability)
        throw UpdateFailure(UpdateCoolingCapability::fansChanged);
    for (auto mode : *modes)
        if (mode != 0) throw UpdateFailure(controllerAcquiredFans);
}

} // namespace ostrel
