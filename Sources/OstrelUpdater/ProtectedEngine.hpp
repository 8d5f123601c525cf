#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OstrelUpdater/UpdaterState.hpp"

namespace ostrel {

// The updater's own code and the user's session: running only from a root-owned engine copy, proving
// the running engine's signature around the change of the installed updater, the anchor copy, and
// reopening the application. Runs on the updater's one thread.
struct ProtectedEngine {
    ProtectedEngine() = delete;

    static constexpr const char* notNormalized = "Normalize real and effective root identity before protected execution.";
    static constexpr const char* notLocated = "Could not locate the running update engine.";
    static constexpr const char* identityUnavailable = "The running update engine's signing identity is unavailable.";
    static constexpr const char* copyChanged = "The protected engine copy changed.";
    static constexpr const char* identityLost = "The running update engine lost its signing identity.";

    // Returns only when the process runs from a protected engine copy in the update root; otherwise
    // copies itself there and replaces its image with the copy (same arguments), or throws.
    static void immutableEngine(UpdaterState& state, const std::vector<std::string>& arguments);
    static void recordExecutionIdentity(const UpdaterState& state, const std::string& stage, const std::string& name);
    static void installAnchor(const UpdaterState& state, const std::string& bundle);
    // The bytes of the running image, read through /proc/self/exe opened once.
    static std::string runningImage(const UpdaterState& state);
    // Opens the installed application as `user` in that user's session; returns the tool's output.
    static std::string reopen(const UpdaterState& state, std::uint32_t user);
};

} // namespace ostrel
