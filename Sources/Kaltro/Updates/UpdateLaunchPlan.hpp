#pragma once

// The one shell command the application runs with administrator rights to start an install. It runs
// a bootstrap script as root that checks the updater inside the installed application once more,
// copies it into a fresh root-owned engine folder under the update root and replaces itself with
// that copy, started with the install command line.
//
// `prepare` first proves that the running application is the installed, correctly signed one in
// /Applications/Ostrel.app and that the updater it hands to root is the file the package check
// hashed. Nothing here writes to disk; every call reads afresh. Stateless; any thread.

#include "OstrelUpdateCore/UpdatePackage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct UpdateLaunchPlan {
    UpdateLaunchPlan() = delete;

    static constexpr std::string_view installedBundle = "/Applications/Ostrel.app";
    static constexpr std::string_view executablePath = "Contents/MacOS/Kaltro";
    static constexpr std::string_view updaterPath = "Contents/MacOS/OstrelUpdater";
    static constexpr std::string_view updateRoot = "/Library/Application Support/OstrelUpdates";

    static constexpr const char* notInApplications = "Move Ostrel to Applications and reopen it before updating.";
    static constexpr const char* runningSignatureInvalid = "The running Ostrel developer signature is invalid.";
    static constexpr const char* executableOutside = "The running Ostrel executable is outside its installed bundle.";
    static constexpr const char* installedSignatureUnavailable = "The installed Ostrel signature is unavailable.";
    static constexpr const char* runningDiffers =
        "The running Ostrel differs from its installed signature. Reopen the installed app before updating.";
    static constexpr const char* updaterChanged = "The bundled updater changed after application verification.";
    static constexpr const char* signatureChanged = "The running Ostrel signature changed during update preparation.";
    static constexpr const char* invalidRequest = "Invalid update bootstrap request.";
    static constexpr const char* invalidPath = "Invalid update path.";

    // The bootstrap script for installing the unpacked update at `target`, after proving the running
    // application and its updater. Throws UpdateFailure, or the error of the check or read that failed.
    static std::string prepare(const std::string& bundle, std::int64_t currentBuild, const std::string& target,
                               std::int64_t build, std::int64_t pid, std::uint32_t user, bool requireNotarization,
                               const UpdateSignature::Checks& checks = UpdateSignature::Checks());

    // The script text; throws UpdateFailure for a request out of range or a NUL in a quoted text.
    static std::string script(const std::string& engine, const std::string& target, std::int64_t currentBuild,
                              std::int64_t build, std::int64_t pid, std::int64_t user, const std::string& sha256);

    // The one-line command that runs `script` as a detached background job in an empty environment.
    static std::string authorizationCommand(std::string_view script);

    static void requireMatchingRunningHash(const std::optional<std::vector<std::uint8_t>>& running,
                                           const std::optional<std::vector<std::uint8_t>>& installed);
    static void requireEngineMatchesAdmission(const std::optional<std::string>& expected, const std::string& actual);

    // `text` in single quotes for the shell, every single quote written as '\''. Throws UpdateFailure
    // with `invalidPath` for a NUL.
    static std::string quoted(std::string_view text);
};

} // namespace ostrel
