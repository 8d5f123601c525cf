/*
 * Declares a single static entry point for one installation, together with the values a caller
 * hands it and the fixed texts that name the reasons for refusing or stopping. The type holds no
 * data of its own, so whatever has to outlast a call lives in the state and services objects
 * passed by reference.
 */
#pragma once

#include <cstdint>
#include <string>

#include "OstrelUpdater/UpdaterServices.hpp"
#include "OstrelUpdater/UpdaterState.hpp"

namespace ostrel {

// One installation: verify and stage the update, start the guardian, protect cooling, swap the
// application's files, restart the daemon on the new build, commit, publish and reopen; on failure
// record it and roll back or cancel. Runs on the updater's main thread under the install lock.
struct Install {
    // Deleting the constructor keeps this a plain scope for constants and one function; callers
    // write Install::install and have no object to keep alive.
    Install() = delete;

    // These literals have static storage, so a pointer to one stays valid for the whole run.
    // Compare them by content, since == on two const char pointers compares addresses.
    static constexpr const char* unavailable = "This installation method is unavailable.";
    static constexpr const char* anotherRunning = "Another Ostrel update is already running.";
    static constexpr const char* needsRecovery =
        "A previous update needs recovery. Cooling protection is preserved; contact support.";
    static constexpr const char* unsafeFolder = "Unsafe installation folder.";
    static constexpr const char* notNewer = "This update is not newer than the installed version.";
    static constexpr const char* differentMethod = "This update requires a different installation method.";
    static constexpr const char* loginChanged = "This update changes login service registration.";
    static constexpr const char* fanlessHotMax = "Fanless Macs use the passive update path, not Max transfer.";
    static constexpr const char* changedWhilePreserving = "The installed app changed while preserving rollback.";
    static constexpr const char* changedWhileProtecting = "The installed app changed while preparing protection.";
    static constexpr const char* folderChanged = "The installation folder changed.";
    static constexpr const char* inventoryUnknown = "Legacy service inventory is unknown.";
    static constexpr const char* diagnosticsUnprepared = "Could not prepare cooling diagnostics.";
    static constexpr const char* protectionUnconfirmed = "The independent cooling protection was not confirmed.";
    static constexpr const char* maxUnverified = "Independent Max must be verified before protected installation.";
    static constexpr const char* appChanged = "The running app changed.";
    static constexpr const char* quitFirst = "Please quit Ostrel and try the update again.";
    static constexpr const char* maxNotContinuous = "Five continuous seconds of Max were not confirmed.";
    static constexpr const char* protectionStopped = "The independent cooling protection stopped.";
    static constexpr const char* coolDown = "Your Mac needs to cool down before this update. Please try again later.";
    static constexpr const char* repeatPreflight = "Cooling preflight must be repeated.";
    static constexpr const char* restoreProtection = "Independent cooling protection must be restored before continuing.";

    // The defaults are ordinary values of their types, so the struct cannot tell an unset zero
    // from a deliberate one; fill in the fields before the call.
    struct Request {
        std::string source;
        std::int64_t expectedBuild = 0;
        std::int32_t guiPID = 0;
        std::uint32_t user = 0;
        bool hotMax = false;
    };

    // Returns nothing, so a caller learns no outcome from a return value. The request is read-only
    // here, while state and services can be modified.
    static void install(UpdaterState& state, UpdaterServices& services, const Request& request);
};

} // namespace ostrel
