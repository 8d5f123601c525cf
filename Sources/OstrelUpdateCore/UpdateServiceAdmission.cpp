#include "OstrelUpdateCore/UpdateServiceAdmission.hpp"

#include <algorithm>

#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

bool UpdateServiceAdmission::nativeSystemOnly(const std::vector<ControlledFan>& fans,
                                              const UpdateCoolingCapability& capability, bool modernRegistered,
                                              bool legacyRegistered, Presence legacyPair) {
    if (legacyPair == Presence::partial || legacyPair == Presence::unknown) throw UpdateFailure(legacyIncomplete);
    capability.requireMatching(fans);
    if (modernRegistered || legacyRegistered || capability.passive()) return capability.passive();
    // Nothing of ours is registered, yet a fan under manual control means someone else drives it.
    if (std::any_of(fans.begin(), fans.end(), [](const ControlledFan& fan) { return fan.mode != 0; }))
        throw UpdateFailure(unregisteredController);
    return true;
}

} // namespace ostrel
