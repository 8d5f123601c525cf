#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ostrel {

// Keeps a program from starting in the middle of an update, and lets a program replace its own
// process image. Stateless; `wait` blocks its caller's thread, `reexecute` replaces the process.
struct UpdateStartupBarrier {
    UpdateStartupBarrier() = delete;

    static constexpr const char* invalidWait = "Invalid update wait.";
    static constexpr const char* unfinished = "The update has not finished. Contact support before trying again.";
    static constexpr const char* invalidRelaunch = "Invalid Ostrel relaunch path.";
    static constexpr const char* relaunchFailed = "Could not reopen the completed update. Open Ostrel from Applications.";
    static constexpr double step = 0.2;

    // Polls `busy` every 0.2 s until it clears: false when nothing was busy at first, true when it
    // was and has ended. Throws UpdateFailure(invalidWait) for a non-finite start or a limit that
    // is not finite and positive, UpdateFailure(unfinished) at the limit or when the clock runs back.
    static bool wait(const std::function<bool()>& busy, const std::function<double()>& uptime,
                     const std::function<void(double)>& sleep, double timeout);

    // Runs `executable` in place of this process with `arguments`, its first element replaced by
    // `executable`; the environment is kept. Returns only by throwing UpdateFailure.
    [[noreturn]] static void reexecute(const std::string& executable, const std::vector<std::string>& arguments);
};

} // namespace ostrel
