#pragma once

// The entry of the application: the user's home in the environment, the two daemon switches, the
// wait for a running update (and the fresh start after one), then one of the two interface paths.
//
// Everything here runs on the main thread of a fresh process, before any event loop; the only
// waiting is the update barrier's sleeping poll and the switches' wait for the daemon's removal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QApplication;

namespace ostrel {

// The two interface paths; each runs the application until it quits and returns the exit status.
struct InterfaceEntries {
    std::function<int(QApplication&)> scene;
    std::function<int(QApplication&)> appKit;
};

struct OstrelMain {
    OstrelMain() = delete;

    static constexpr std::string_view homeFailure = "Ostrel could not establish the user's home context.\n";
    static constexpr std::string_view updateAlertTitle = "Ostrel update needs attention";
    static constexpr std::string_view relaunchUnavailable = "Ostrel relaunch path is unavailable.";
    static constexpr std::string_view legacyPreviewSwitch = "--legacy-ui-preview";
    static constexpr double barrierTimeout = 300;

    // The program. Returns the exit status, unless the process is replaced or ended on the way.
    static int main(int argc, char** argv, const InterfaceEntries& entries);

    // Sets HOME for a user other than root; false, after the failure line on `error`, when it cannot.
    static bool prepareHome(std::uint32_t user, std::uint32_t effectiveUser, std::ostream& error);

    // Whether an update holds the start back: the status file says "updating" true, and the updater
    // still runs. Anything unreadable or malformed holds nothing back, and neither does a status
    // left behind by an updater that ended.
    static bool updateBusy(const std::string& statusFile, const std::function<bool()>& updaterRunning);
    static bool updateBusy();

    // What the wait for an update uses; tests replace pieces.
    struct UpdateGate {
        std::function<bool()> busy;
        std::function<double()> uptime;
        std::function<void(double)> sleep;
        // Validates the running application (a bundle, or the program outside one); throws when refused.
        std::function<void(const std::string& path)> validate;
        // The running executable's path, when it can be known.
        std::function<std::optional<std::string>()> executable;
        // Replaces the process; returns only by throwing.
        std::function<void(const std::string& executable, const std::vector<std::string>& arguments)> reexecute;

        static UpdateGate system();
    };
    // Returns at once when no update runs. After a wait, validates the running bundle and replaces
    // the process with a fresh start of it. Throws the failure that the alert shows.
    static void passUpdateBarrier(const std::vector<std::string>& arguments, const UpdateGate& gate);

    // The scene path on macOS 13 or later without "--legacy-ui-preview"; else the AppKit path.
    static bool scenePath(const std::vector<std::string>& arguments, bool macOS13OrLater);

    // The running executable from /proc/self/exe; an image replaced on disk since it started counts
    // by the path it was started from.
    static std::optional<std::string> runningExecutable();
};

struct OstrelDiagnostics {
    OstrelDiagnostics() = delete;

    static constexpr std::string_view registerSwitch = "--register-fan-helper";
    static constexpr std::string_view unregisterSwitch = "--unregister-fan-helper";
    static constexpr std::string_view removalUnfinished = "Removing the fan helper did not finish within 10 seconds.";

    // The registration calls the switches make; tests bring fakes.
    struct Services {
        std::function<void()> install;
        std::function<std::string()> description;
        // Calls its completion once, on any thread, with the error or nothing.
        std::function<void(std::function<void(std::exception_ptr)>)> unregister;
        std::chrono::milliseconds removalWait = std::chrono::seconds(10);

        static Services system();
    };

    // The exit status when one of the switches was served ("--register-fan-helper" wins when both
    // are given); nothing when neither is present.
    static std::optional<int> serve(const std::vector<std::string>& arguments, const Services& services,
                                    std::ostream& out, std::ostream& error);
    // Ends the process when a switch is present; returns otherwise.
    static void runIfRequested(const std::vector<std::string>& arguments);
};

} // namespace ostrel
