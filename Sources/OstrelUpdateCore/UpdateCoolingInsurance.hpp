#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"

namespace ostrel {

// One fan's mode and target as read back after forcing it to its maximum. A plain value.
struct UpdateMaximumReadback {
    std::int32_t modeResult = 0; // 0: the mode was read
    std::int64_t mode = 0;       // 1: forced
    double target = 0;           // rpm

    // Read, forced, and targeting within 10 rpm of `maximum`.
    bool confirmed(double maximum) const;

    friend bool operator==(const UpdateMaximumReadback&, const UpdateMaximumReadback&) = default;
};

// The fixed order in which the updater insures cooling before the daemon stops: the work itself is
// passed in as closures, each called synchronously on the caller's thread; their errors pass on
// unchanged. No state; any thread.
struct UpdateCoolingInsurance {
    UpdateCoolingInsurance() = delete;

    static constexpr const char* unverifiedMaximums = "Unverified fan maximums.";
    static constexpr const char* unverifiedProtection = "Could not verify cooling protection. ";
    static constexpr int readbackPasses = 30;

    // Pauses the daemon (unless the Mac is fanless), then starts the guardian; when the guardian
    // cannot start, the daemon is resumed and the guardian's error (or the resume's) is thrown.
    static void start(bool passive, const std::function<void()>& pauseHelper, const std::function<void()>& startGuardian,
                      const std::function<void()>& resumeHelper);

    // macOS verifiably in charge for a fanless Mac or a native-only update; otherwise the fans are
    // claimed and then forced to their maxima.
    static void establish(const UpdateCoolingCapability& capability, const std::function<void()>& claimOwnership,
                          const std::function<void()>& setMaximum, const std::function<void()>& verifyPassive,
                          bool nativeSystemOnly);

    // Writes mode and target of each fan once, then reads back up to 30 times, pausing between
    // passes, until every fan is confirmed at its maximum. Throws UpdateFailure with every fan's
    // write statuses and last read-back when it cannot confirm.
    static void hold(const std::vector<double>& maximums, const std::function<std::int32_t(std::size_t)>& setMode,
                     const std::function<std::int32_t(std::size_t)>& setTarget,
                     const std::function<UpdateMaximumReadback(std::size_t)>& read, const std::function<void()>& pause);
};

} // namespace ostrel
