#pragma once

#include <string_view>

namespace ostrel {

// The fixed places the programs meet at. Every root program uses them exactly as they stand; none
// of them may come from the environment or an argument. Tests reach them through a private mount
// namespace, never by changing these. Constants only; safe from any thread.
struct FixedPaths {
    FixedPaths() = delete;

    // The fan ownership marker shared by the daemon and the updater.
    static constexpr std::string_view recoveryMarker = "/var/run/com.morvatek.ostrel.fanhelper.owned";
    // The system-wide lock of an installation.
    static constexpr std::string_view updateLock = "/var/run/com.morvatek.ostrel.update.lock";

    // The root-owned folder every process of an update meets in, and the chain of folders above it
    // that must be root-owned as well.
    static constexpr std::string_view library = "/Library";
    static constexpr std::string_view applicationSupport = "/Library/Application Support";
    static constexpr std::string_view updateRoot = "/Library/Application Support/OstrelUpdates";

    // Records directly in the update root (file names; join them with `updateRoot`).
    static constexpr std::string_view updateStatusFile = "status.json";
    static constexpr std::string_view updateActiveFile = "active.json";
    static constexpr std::string_view updateLastResultFile = "last-result.json";
    static constexpr std::string_view updateMaxTransferFile = "max-transfer.json";

    // The installed application.
    static constexpr std::string_view installedApp = "/Applications/Ostrel.app";

    // Where the privileged helper of older systems is installed, each followed by its label.
    static constexpr std::string_view privilegedHelperTools = "/Library/PrivilegedHelperTools";
    static constexpr std::string_view launchDaemons = "/Library/LaunchDaemons";

    // The launchd stand-in's command-line tool.
    static constexpr std::string_view launchctl = "/bin/launchctl";
};

} // namespace ostrel
