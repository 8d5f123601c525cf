#pragma once

#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"

namespace ostrel {

// Whether an install may run with the system's fan control only, must coordinate cooling with a
// registered fan service, or must not start. Stateless; any thread.
struct UpdateServiceAdmission {
    UpdateServiceAdmission() = delete;

    // How much of the legacy helper's installation (executable, launchd property list) exists.
    enum class Presence { absent, complete, partial, unknown };

    static constexpr const char* legacyIncomplete = "Legacy helper registration is incomplete or unknown.";
    static constexpr const char* unregisteredController =
        "An unregistered controller may own cooling. Quit it before updating Ostrel.";

    // True: the system's fan control only; false: coordinate with the registered service. Throws
    // UpdateFailure, or the failure of UpdateCoolingCapability(fans).
    static bool nativeSystemOnly(const std::vector<ControlledFan>& fans, const UpdateCoolingCapability& capability,
                                 bool modernRegistered, bool legacyRegistered, Presence legacyPair);
};

} // namespace ostrel
