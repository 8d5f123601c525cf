/*
 * Puts a stage's previous bundle back in place of a failed installation. Everything that can be
 * refused from the journal, the folder and the saved bundle is checked first; only then is the
 * state set to "restoring", the helper stopped and the files changed. Afterwards the helper is
 * started again, cooling is handed over, and the final state and result are written last. A stage
 * whose journal has "hotMax" true goes to restoreHot instead and shares only the first state
 * check.
 */
#include "OstrelUpdater/Rollback.hpp"

#include <set>

#include <sys/stat.h>

#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "OstrelUpdater/ProtectedEngine.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

namespace {

// One bad entry rejects the whole list. An empty array gives an empty set, and duplicates collapse
// into one path.
std::set<std::string> journalPaths(const json::Json& journal, const char* key) {
    std::set<std::string> paths;
    if (!journal.is_object() || !journal.contains(key) || !journal[key].is_array())
        throw UpdateFailure(Rollback::invalidPaths);
    for (const auto& path : journal[key]) {
        if (!path.is_string() || !UpdateTree::safeRelative(path.get<std::string>()))
            throw UpdateFailure(Rollback::invalidPaths);
        paths.insert(path.get<std::string>());
    }
    return paths;
}

} // namespace

std::set<std::string> Rollback::recoveryPaths(const json::Json& journal) { return journalPaths(journal, "newPaths"); }

std::set<std::string> Rollback::recoveryFolders(const json::Json& journal) {
    // Only an absent member means no folders; a null or other non-array value still throws, as
    // does a journal that is not an object.
    if (journal.is_object() && !journal.contains("newFolders")) return {};
    return journalPaths(journal, "newFolders");
}

void Rollback::restore(UpdaterState& state, UpdaterServices& services, const std::string& stage, bool guardianOwns) {
    UpdateRecovery::requireRollback(state.readState(stage));
    const std::string journalPath = stage + "/journal.json";
    if (update::boolean(state.load(journalPath), "hotMax") == true) {
        services.restoreHot(stage, guardianOwns);
        return;
    }
    const auto journal = state.load(journalPath);

    struct stat folder {};
    if (::stat(state.app.c_str(), &folder) != 0)
        throw std::system_error(errno, std::generic_category(), "read the installation folder");
    auto inode = update::integer(journal, "targetInode");
    // The sign is tested before the cast, because -1 would otherwise turn into
    // 18446744073709551615 and be compared as an inode number.
    if (!inode || *inode < 0 || static_cast<std::uint64_t>(*inode) != static_cast<std::uint64_t>(folder.st_ino))
        throw UpdateFailure(folderChanged);

    const std::string previous = stage + "/previous.app";
    const auto checks = state.layout.checks;
    // No build number is demanded of the saved bundle; the one found here becomes the build that
    // the restored application must show below.
    const std::int64_t build = UpdateSignature::package(previous, std::nullopt, false, false, std::nullopt, checks).build;

    // Both lists are parsed before the state changes, so a malformed journal throws while the
    // installation is still untouched.
    const auto allowedNew = recoveryPaths(journal);
    const auto addedFolders = recoveryFolders(journal);

    state.state(stage, "restoring");
    state.reach("restoring");
    services.stopForProtectedSwap(false);
    services.restoreLegacyHelper(stage);
    UpdateTransaction::restore(state.app, previous, allowedNew, addedFolders);
    UpdateSignature::package(state.app, build, false, false, std::nullopt, checks);
    services.observeGuardian(stage, guardianOwns);
    // With native-only cooling the helper is restarted if loaded, but there is no wait for
    // `ready`.
    if (!state.nativeOnly()) {
        services.restartHelper();
        services.ready(build, false);
    } else {
        services.restartLoadedHelper();
    }
    services.handoff(stage, build, guardianOwns, false);
    // Uses the saved bundle, so the anchor matches the restored build; a bundle without an updater
    // leaves the anchor unchanged.
    ProtectedEngine::installAnchor(state, previous);
    state.state(stage, "rolled-back");
    state.publishCompletion(stage, {{"status", "rolled-back"},
                                    {"build", build},
                                    {"message", restoredMessage},
                                    {"at", state.now()}});
}

} // namespace ostrel
