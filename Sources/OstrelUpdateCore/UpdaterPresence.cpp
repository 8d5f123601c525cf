/*
 * Scans the process list, reading the owner only where the name matches; an unreadable owner does
 * not count as the updater.
 */
#include "OstrelUpdateCore/UpdaterPresence.hpp"

#include "Platform/Process/Process.hpp"

namespace ostrel {

bool UpdaterPresence::running() {
    for (pid_t pid : process::ids()) {
        if (process::name(pid) != processName) continue;
        std::optional<process::UserIds> ids = process::userIds(pid);
        if (ids && isUpdater(processName, ids->effective)) return true;
    }
    return false;
}

} // namespace ostrel
