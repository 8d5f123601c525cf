#pragma once

#include <cstdint>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

// Whether the daemon that answers is the expected build with sane fans. Stateless; any thread.
struct UpdateReadiness {
    UpdateReadiness() = delete;

    static constexpr const char* verificationFailed =
        "Cooling verification failed: the fan helper did not report a safe state.";

    // Throws UpdateFailure(verificationFailed) for every cause.
    static void validate(const FanHelperStatus& status, std::int64_t build, bool expectedFanless);
};

// Judges one guardian heartbeat ("guard.json") at a given wall-clock time (seconds since 1970). The
// caller reads the file; these only look at the record, never fail and answer false for anything
// missing, stale, malformed or out of range. Stateless; any thread.
struct UpdateHeartbeat {
    UpdateHeartbeat() = delete;

    // Fresh, and every fan of a non-passive capability forced near its maximum at 95 % of it.
    static bool maximum(const json::Json& heartbeat, double now);
    // Fresh, and cooling protected: fans held spinning at Max, or macOS alone in control. (The word
    // "protected" itself is taken by the language.)
    static bool isProtected(const json::Json& heartbeat, double now);
    // Fresh, not holding and observing.
    static bool observing(const json::Json& heartbeat, double now);
};

namespace update {

inline constexpr std::size_t maximumFans = 8;

// A copy sorted by id (stable).
std::vector<ControlledFan> sortedById(std::vector<ControlledFan> fans);
// The ids of a sorted list are exactly 0…n−1.
bool idsAreIndexes(const std::vector<ControlledFan>& sorted);

} // namespace update

} // namespace ostrel
