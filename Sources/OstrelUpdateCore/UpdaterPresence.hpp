#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace ostrel {

// Whether the updater runs: the daemon holds back while it does, and the application's start-up
// stops waiting for an update once it does not. Stateless; any thread.
struct UpdaterPresence {
    UpdaterPresence() = delete;

    static constexpr std::string_view processName = "OstrelUpdater";

    // Only root can run the real updater: a user's process of that name counts for nothing.
    static bool isUpdater(std::string_view name, std::optional<uid_t> effectiveUser) {
        return name == processName && effectiveUser == uid_t{0};
    }

    // Whether a process of the machine is the updater now.
    static bool running();
};

} // namespace ostrel
