#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "FanControlCore/JsonCoding.hpp"
#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"

namespace ostrel {

// Proofs, from a fresh read-back sample of the fans, of where cooling stands. Pure; any thread.
struct UpdateRecovery {
    UpdateRecovery() = delete;

    static constexpr const char* nativeReadbackIncomplete = "Native cooling readback is incomplete or stale.";
    static constexpr const char* controllerAcquiredFans = "A controller acquired fans during the native-only update.";

    // macOS alone controls every fan of `capability`, as the sample taken at most a second before
    // `now` shows. Throws UpdateFailure.
    static void requireNativeReadback(const UpdateCoolingCapability& capability, const json::Json& readback,
                                      double now);
};

namespace update {

// The capability of a record, or nothing when it cannot be built.
std::optional<UpdateCoolingCapability> capabilityOf(const json::Json& record);

// The fans a sample describes: fan i with the limits of `capability` and the i-th mode, target and
// speed. The lists must be as long as the capability.
std::vector<ControlledFan> sampledFans(const UpdateCoolingCapability& capability,
                                       const std::vector<std::int64_t>& modes, const std::vector<double>& targets,
                                       const std::vector<double>& speeds);

} // namespace update

} // namespace ostrel
