#pragma once

// Login items of the user's session, as XDG autostart entries: "<identifier>.desktop" in the
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
//
// - The main application's item (`mainAppStatus`, `registerMainApp`, `unregisterMainApp`) opens the
//   application's bundle through the opener tool, so a running instance is brought forward instead
//   of started twice.
// - A helper item inside the bundle (`SMLoginItemSetEnabled`) runs that helper's executable.
//
// Desktop environments let the user switch an entry off in their startup settings (Hidden=true or
// X-GNOME-Autostart-enabled=false); such an entry is the user's choice and registering leaves it
// as it is. An entry that cannot be parsed counts as absent and is replaced only by registering.
// Entries are written atomically.
//
// Threads: no state beyond its constant paths; any thread, one call at a time per entry.

#include "Platform/ServiceManagement/ServiceManagement.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

class LoginItems {
public:
    // Codes of the errors thrown by `registerMainApp` and `unregisterMainApp`.
    static constexpr long bundleMissing = 3; // the bundle's executable is not there
    static constexpr long entryNotWritten = 2;

    // The helper items a bundle may carry, by identifier: the executable below the bundle.
    static std::optional<std::string_view> helperExecutable(std::string_view identifier);

    // `bundlePath` is the application bundle ("…/Ostrel.app"), `identifier` its bundle identifier
    // (the entry's name) and `executable` the name of its program in "Contents/MacOS".
    LoginItems(std::string bundlePath, std::string identifier, std::string executable,
               std::filesystem::path autostartFolder = defaultAutostartFolder(),
               std::string openTool = std::string(defaultOpenTool));

    // The running program's bundle (found from /proc/self/exe) with this identifier; outside a
    // bundle the bundle path is empty, so the status is 3 and registering fails.
    static LoginItems runningBundle(std::string identifier);
    static std::filesystem::path defaultAutostartFolder();
    static constexpr std::string_view defaultOpenTool = "/usr/libexec/ostrel/open";

    // SMAppServiceStatus: 1 ours and enabled; 2 present but switched off by the user; 0 no
    // (parseable) entry or one that opens something else; 3 the bundle's executable is missing.
    SMAppServiceStatus mainAppStatus() const;
    // Throws ServiceManagementError. An entry the user switched off stays as it is.
    void registerMainApp();
    // Removes the entry (nothing to do when there is none or it cannot be parsed).
    // Throws ServiceManagementError.
    void unregisterMainApp();

    // Writes or removes the autostart entry of the helper `identifier` inside the bundle. False when
    // that helper is missing from the bundle or the entry cannot be written or removed.
    bool SMLoginItemSetEnabled(std::string_view identifier, bool enabled);

    std::filesystem::path entryPath(std::string_view identifier) const;
    // The Exec value that opens the bundle (quoted as desktop entries require).
    std::string mainAppCommand() const;

private:
    std::string bundlePath_;
    std::string identifier_;
    std::string executable_;
    std::filesystem::path autostartFolder_;
    std::string openTool_;
};

} // namespace ostrel::platform
