#pragma once

#include <exception>
#include <iosfwd>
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

    // `arguments` is the whole command line, program path first. Output goes to `out`, the failure's
    // sentence to `err`.
    static int run(const std::vector<std::string>& arguments, UpdaterState& state, UpdaterServices& services,
                   std::ostream& out, std::ostream& err);

    // Records the failure, resumes a daemon this process paused, publishes "failed" unless the
    // transaction's own result was just published, and writes the sentence to `err`. Returns the exit
    // status 1.
    static int fail(const std::exception_ptr& error, UpdaterState& state, UpdaterServices& services, std::ostream& err);
};

} // namespace ostrel
