#pragma once

#include <string>
#include <vector>

#include "OstrelUpdater/UpdaterServices.hpp"
#include "OstrelUpdater/UpdaterState.hpp"

namespace ostrel {

// The updater's four roles, chosen by the command line: verify a package, check the build-85
// migration, install (root, from a protected engine copy), guard an install (root). Runs on the
// main thread to the end and returns the exit status; every failure goes through one failure path
// that records it, resumes a daemon this process paused and reports it on standard error.
struct Updater {
    Updater() = delete;

    static constexpr const char* authorizationRequired = "macOS authorization is required to install Ostrel.";
    static constexpr const char* identityNotNormalized = "Could not normalize protected execution identity.";
    static constexpr const char* invalidRequest = "Invalid update request.";
    static constexpr const char* original85Admitted =
        "Exact original85 and published86 admitted; no installation performed.";

    static int run(const std::vector<std::string>& arguments, UpdaterState& state, UpdaterServices& services);

    // Records the failure, resumes a paused daemon, publishes "failed" unless a result was just
    // published, and writes the sentence to standard error. Returns the exit status 1.
    static int fail(const std::exception_ptr& error, UpdaterState& state);

    // A plain decimal integer within [minimum, maximum]: optional sign, digits, nothing else.
    static std::optional<long long> decimal(const std::string& text, long long minimum, long long maximum);
};

} // namespace ostrel
