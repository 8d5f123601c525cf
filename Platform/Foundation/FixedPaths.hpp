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

    // The tools the programs run, each from the one path named here and never through PATH.
    // Lists an archive; Debian's zipinfo (unzip 6.0) prints the same `-l` listing.
    static constexpr std::string_view zipinfoTool = "/usr/bin/zipinfo";
    // Unpacks an archive as "unzip -qq -n ARCHIVE -d DIR", never with -K or -X, so no stored
    // owner or special mode bit is applied. A warning exit counts as a failure.
    static constexpr std::string_view unzipTool = "/usr/bin/unzip";
    // The execution assessment stand-in.
    static constexpr std::string_view spctlTool = "/usr/sbin/spctl";
    // The code-signing stand-in.
    static constexpr std::string_view codesignTool = "/usr/bin/codesign";
    // The service manager's command-line tool.
    static constexpr std::string_view launchctlTool = "/bin/launchctl";
    // Opens an application for the user. Not /usr/bin/open, which is another program on Debian.
    static constexpr std::string_view openTool = "/usr/libexec/ostrel/open";
    // Debian's sudo; as root it takes "-n -H -u '#UID'" to run a program as the user.
    static constexpr std::string_view sudoTool = "/usr/bin/sudo";
    // Runs a program with a cleared environment; coreutils' env.
    static constexpr std::string_view envTool = "/usr/bin/env";
};

} // namespace ostrel
