#pragma once

// Running one shell command as root after the administrator has confirmed it: pkexec asks polkit for
// "org.freedesktop.policykit.exec" (administrator authentication, through the polkit agent of the
// user's desktop) and runs "/bin/sh -c COMMAND" as root.
//
// Blocks until pkexec returns, which includes the time the prompt is shown: never call it on the
// main thread. Keeps no state; any thread.

#include <string>
#include <string_view>

namespace ostrel::platform {

struct AdministratorCommand {
    AdministratorCommand() = delete;

    static constexpr std::string_view pkexec = "/usr/bin/pkexec";

    enum class Outcome {
        succeeded,     // pkexec ran the command and it exited with 0
        notStarted,    // pkexec is missing or not executable, or could not be started
        notAuthorized, // dismissed (126), not authorized (127) or any other non-zero exit
    };

    // `command` reaches /bin/sh as one argument, unchanged. `program` is pkexec's path (tests bring
    // their own).
    static Outcome run(const std::string& command, const std::string& program = std::string(pkexec));
};

} // namespace ostrel::platform
