#pragma once

#include <set>
#include <string>

#include "OstrelUpdater/UpdaterServices.hpp"
#include "OstrelUpdater/UpdaterState.hpp"

namespace ostrel {

// Undoes a failed installation from its stage: the previous bundle back file by file, the older
// helper back where one was replaced, the daemon restarted on the old build and cooling handed back
// to it, then a "rolled-back" result. Runs on the installer's or the guardian's one thread.
struct Rollback {
    Rollback() = delete;

    static constexpr const char* folderChanged =
        "The installation folder changed. Cooling protection is retained; contact support.";
    static constexpr const char* invalidPaths = "Invalid recovery paths.";
    static constexpr const char* restoredMessage = "The update could not finish. Your previous version was restored.";

    // The journal's "newPaths": every one a safe relative path, else UpdateFailure(invalidPaths).
    static std::set<std::string> recoveryPaths(const json::Json& journal);
    // The journal's "newFolders", the folders the update adds: safe relative paths, else
    // UpdateFailure(invalidPaths). A journal without the member (an older one) names none.
    static std::set<std::string> recoveryFolders(const json::Json& journal);

    // guardianOwns: no separate guardian loop runs (the caller holds the fans itself).
    static void restore(UpdaterState& state, UpdaterServices& services, const std::string& stage, bool guardianOwns);
};

} // namespace ostrel
