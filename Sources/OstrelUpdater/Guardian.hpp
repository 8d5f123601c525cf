#pragma once

// The guardian: a second copy of the updater that holds every fan at Max (or watches macOS cool a Mac
// without fans) while the installer pauses and replaces the daemon, writes its heartbeat about ten
// times a second, obeys the installer's "command", and takes over when the installer disappears or is
// not done 300 seconds after the guardian's hardware reader became ready: it kills it and runs the
// update recovery itself.
//
// Single-threaded; blocks in its pauses. Shares nothing in memory with the installer.

#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "OstrelUpdater/CoolingContext.hpp"
#include "OstrelUpdater/MaxInsurance.hpp"

namespace ostrel::updater {

class UpdateAwake;

class Guardian {
public:
    static constexpr const char* coolingMissing = "Protected update capabilities are missing.";
    static constexpr const char* authorityMissing = "Protected cooling authority is missing.";
    static constexpr const char* nativeHot = "Invalid native-only Max transfer.";
    static constexpr const char* invalidRecord = "Invalid update record.";
    static constexpr double watchdog = 300; // seconds
    static constexpr double cycle = 0.1;    // seconds

    // What the guardian does to its own process and learns of its parent; the defaults act on the
    // real process (setsid, signals, getppid, kill, the power assertion, standard error).
    struct Process {
        std::function<void()> detach;      // session leader, SIGTERM and SIGHUP ignored
        std::function<pid_t()> parent;     // getppid()
        std::function<bool(pid_t)> exists; // kill(pid, 0) succeeds
        std::function<void(pid_t)> kill;   // SIGKILL
        std::function<std::unique_ptr<UpdateAwake>()> awake;
        std::function<void(const std::string&)> error; // one line to standard error

        static Process system();
    };

    // A stage as its journal recorded it: the host has taken on the stage's cooling capability, its
    // native-only authority and its hot flag, and the fans were read against that capability.
    struct AdoptedStage {
        bool hot = false;
        std::unique_ptr<MaxInsurance> hardware;
    };
    // What every recovery of `stage` runs under, the guardian's and that of a later install which
    // finds the stage abandoned. Throws coolingMissing, authorityMissing, nativeHot, or the fan
    // reader's and the journal read's errors.
    static AdoptedStage adopt(CoolingContext& context, const std::string& stage);

    Guardian(CoolingContext& context, Process process) : context_(context), process_(std::move(process)) {}

    // Returns when told "done" or after finishing a recovery; throws on start-up failures and, outside
    // hot mode, on a failed recovery or heartbeat write.
    void run(const std::string& stage, pid_t parent);

private:
    CoolingContext& context_;
    Process process_;
};

} // namespace ostrel::updater
