#pragma once

#include <string>
#include <vector>

#include "OstrelUpdateCore/UpdateFailure.hpp"
#include "Platform/CodeSigning/CodeSigning.hpp"

namespace ostrel {

// Runs the command-line tools an update step needs. Stateless: every call owns its child and its
// output file, so calls from several threads do not interfere. Blocks the calling thread.
struct UpdateProcess {
    UpdateProcess() = delete;

    static constexpr const char* prepareFailed = "Could not prepare update verification.";
    static constexpr const char* timedOut = "Update verification timed out.";
    static constexpr const char* outputTooLarge = "Update metadata is too large.";

    // Output of 2,000,000 bytes or more is refused; the failure record keeps the last 2048.
    static constexpr long long outputLimit = 2'000'000;
    static constexpr std::size_t tailBytes = 2048;

    // Runs `executable` (an absolute path) with `arguments`, standard output and error going to one
    // private file, standard input the null device, killed at `timeout` seconds. Returns the whole
    // output when the tool exits 0; throws UpdateFailure, UpdateProcessFailure, or std::system_error
    // for a launch or file error.
    static std::string run(const std::string& executable, const std::vector<std::string>& arguments, double timeout);
};

// Code-signature checks of the maker's programs. Stateless; safe from any thread.
struct UpdateSignature {
    UpdateSignature() = delete;

    static constexpr const char* signatureFailed = "Ostrel's developer signature could not be verified.";

    // The requirement a program must meet: the maker's team and `identifier`, plus notarization
    // when asked.
    static std::string requirement(const std::string& identifier, bool notarized);

    // Statically validates the code at `path` (a bundle or a single program) against that
    // requirement, nested code included, and returns its signing information. Any failure throws
    // UpdateFailure with `signatureFailed`. Keys come from `store`: the system's fixed trust store
    // unless a test brings its own.
    static codesigning::SigningInformation validateCode(
        const std::string& path, const std::string& identifier, bool notarized,
        const codesigning::TrustStore& store = codesigning::TrustStore());
};

} // namespace ostrel
