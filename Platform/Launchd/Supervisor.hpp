#pragma once

// Jobs under runit's supervision: one runit service folder per loaded job, each watched by a
// `runsv` that the supervisor starts itself (detached, in a session of its own) so that a new job
// runs at once rather than at the next scan. The `run` script execs the job's program with a clean
// environment in a session of its own, its output going to the system log through the folder's log
// service; the `finish` script waits out the job's throttle interval since its last start, so an
// exiting job is restarted as launchd throttles it. Supervised jobs outlive the supervisor object and
// the process that made it; a new supervisor takes them up from the folders.
//
// Threads: no state beyond the folder; callers serialize changes to one job (the broker does).

#include "Platform/Launchd/JobDescription.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::launchd {

struct JobState {
    pid_t pid = 0;       // of the running instance; 0 when none
    bool paused = false; // stopped with SIGSTOP through the supervisor
    bool wantUp = false;
};

class Supervisor {
public:
    explicit Supervisor(std::filesystem::path jobsFolder);

    // Writes the job's service folder and starts its supervision. False, leaving nothing behind,
    // when the folder cannot be written or `runsv` not started.
    bool load(const JobDescription& job, const Launch& launch, std::string& error);
    // Starts supervision of every job folder that has none (after a restart of the broker).
    void takeUp();

    bool loaded(const std::string& label) const;
    std::vector<std::string> labels() const;
    std::optional<JobState> state(const std::string& label) const;

    // The main process only; SIGSTOP and SIGCONT go through runsv so that it knows the job is
    // paused. False when the job has no running instance.
    bool signal(const std::string& label, int signal);
    // SIGKILL to the running instance (stopped or not), then a fresh start of the job's program.
    bool kickstart(const std::string& label, bool keepRunning);
    // SIGTERM, then SIGKILL once `exitTimeOut` has passed; returns once the job has stopped.
    bool stop(const std::string& label, std::chrono::milliseconds exitTimeOut);
    // Stops the job, ends its supervision and removes its folder.
    bool unload(const std::string& label, std::chrono::milliseconds exitTimeOut);

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path jobFolder(const std::string& label) const { return folder_ / label; }
    bool control(const std::string& label, std::string_view commands) const;
    bool supervised(const std::filesystem::path& folder) const;
    bool start(const std::filesystem::path& folder) const;
    bool waitFor(const std::string& label, std::chrono::milliseconds limit,
                 const std::function<bool(const JobState&)>& done) const;

    std::filesystem::path folder_;
};

// The `run` script of a job: its program, arguments and clean environment.
std::string runScript(const std::string& label, const Launch& launch);
// The `finish` script: waits out `throttleInterval` seconds since the last start.
std::string finishScript(int throttleInterval);

} // namespace ostrel::launchd
