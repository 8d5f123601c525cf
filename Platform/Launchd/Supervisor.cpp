/*
 * Turns a job description into a runit service folder and drives the runsv process that watches
 * it. load() builds the folder aside, renames it into place and starts a detached runsv; the other
 * methods then write one-letter commands to a FIFO in the folder's supervise directory and poll
 * runsv's status record for the effect. The generated scripts share two files with this code:
 * started times the throttle, nothrottle cancels it for one exit. The folder is the only record of
 * a job.
 */
#include "Platform/Launchd/Supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>
#include <thread>

namespace ostrel::launchd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixed places of Debian's tools; a root program takes none of them from the environment.
constexpr const char* runsvProgram = "/usr/bin/runsv";
constexpr const char* chpstProgram = "/usr/bin/chpst";
constexpr const char* envProgram = "/usr/bin/env";
constexpr const char* loggerProgram = "/usr/bin/logger";

// The shell expands nothing between single quotes, so only the quote itself needs work: the text
// it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool writeExecutable(const fs::path& path, const std::string& content, mode_t mode = 0755) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // A short write counts as failure. The later calls stand before "&& ok", so each still runs
    // and the descriptor is closed whatever failed earlier.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::fchmod(fd, mode) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// runsv's record of a service: a TAI64N stamp, the pid (little-endian), paused, want, term, state.
std::optional<JobState> readStatus(const fs::path& folder) {
    int fd = ::open((folder / "supervise" / "status").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<unsigned char, 20> record{};
    ssize_t n = ::read(fd, record.data(), record.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(record.size())) return std::nullopt;
    JobState state;
    // Bytes 12 to 15, lowest first: 0x39 0x05 0x00 0x00 gives 0x0539, which is 1337.
    std::uint32_t pid =
        record[12] | (record[13] << 8) | (record[14] << 16) | (static_cast<std::uint32_t>(record[15]) << 24);
    state.pid = static_cast<pid_t>(pid);
    state.paused = record[16] != 0;
    state.wantUp = record[17] == 'u';
    return state;
}

std::string randomSuffix() {
    std::random_device device;
    return std::to_string(device()) + std::to_string(device());
}

} // namespace

// From the launch line on, each program execs the next, so env, chpst and the job's program share
// one process and runsv watches the program's own pid. The arguments must hold at least argv[0].
std::string runScript(const std::string& label, const Launch& launch) {
    std::string script = "#!/bin/sh\n# The launchd stand-in's job ";
    script += label;
    script += "; written by ostrel-launchd.\nexec 2>&1\ndate +%s%3N > ./started\n";
    // A clean environment, a session of its own, and the list's own argv[0].
    script += "exec ";
    script += envProgram;
    script += " -i ";
    script += chpstProgram;
    script += " -P -b ";
    script += quoted(launch.arguments.front());
    script += ' ';
    script += quoted(launch.executable.string());
    for (std::size_t i = 1; i < launch.arguments.size(); ++i) {
        script += ' ';
        script += quoted(launch.arguments[i]);
    }
    script += '\n';
    return script;
}

// With an interval of 10 and a start 2500 ms ago, wait is 10 * 1000 - 2500 = 7500 and the script
// sleeps 7.500 seconds; %03d keeps a remainder of 50 as .050, not .50. A missing started file
// counts as 0, which makes wait negative and skips the sleep.
std::string finishScript(int throttleInterval) {
    // A stop or a kickstart asked for an immediate end or start: no throttle then.
    return "#!/bin/sh\n"
           "if [ -e ./nothrottle ]; then rm -f ./nothrottle; exit 0; fi\n"
           "now=$(date +%s%3N)\n"
           "started=$(cat ./started 2>/dev/null || echo 0)\n"
           "wait=$(( " +
           std::to_string(throttleInterval) +
           " * 1000 - (now - started) ))\n"
           "if [ \"$wait\" -gt 0 ]; then exec sleep \"$((wait / 1000)).$(printf %03d $((wait % 1000)))\"; fi\n";
}

Supervisor::Supervisor(fs::path jobsFolder) : folder_(std::move(jobsFolder)) {}

// Opening a FIFO for writing with O_NONBLOCK fails at once when nobody reads it, so a supervise
// directory left behind by a dead runsv does not count.
bool Supervisor::supervised(const fs::path& folder) const {
    // runsv holds the reading end of "ok" open while it runs.
    int fd = ::open((folder / "supervise" / "ok").c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool Supervisor::start(const fs::path& folder) const {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Detached twice: runsv belongs to no process of ours, and outlives the broker.
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* environment[] = {path, nullptr};
        ::execle(runsvProgram, "runsv", folder.c_str(), static_cast<char*>(nullptr), environment);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The detached process cannot report a failed exec, so success is judged by runsv opening its
    // FIFO within three seconds.
    for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
        if (supervised(folder)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool Supervisor::load(const JobDescription& job, const Launch& launch, std::string& error) {
    const fs::path target = jobFolder(job.label);
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (fs::exists(fs::symlink_status(target))) {
        error = "The job is already loaded.";
        return false;
    }
    // Written aside under a name the supervisor ignores, then moved in whole.
    const fs::path staging = folder_ / ("." + job.label + "." + randomSuffix());
    auto fail = [&](const std::string& why) {
        fs::remove_all(staging, ec);
        error = why;
        return false;
    };
    if (::mkdir(staging.c_str(), 0700) != 0 || ::mkdir((staging / "log").c_str(), 0700) != 0)
        return fail("The job's folder could not be written.");
    // runsv by itself starts a service at once and restarts it after each exit. For a job with
    // neither keepAlive nor Mach services the down file prevents that, and the o command runs it a
    // single time if runAtLoad is set.
    bool once = !job.keepAlive && job.machServices.empty();
    bool written = writeExecutable(staging / "run", runScript(job.label, launch)) &&
                   writeExecutable(staging / "finish", finishScript(job.throttleInterval)) &&
                   writeExecutable(staging / "log" / "run",
                                   std::string("#!/bin/sh\nexec ") + loggerProgram + " -t " + quoted(job.label) + "\n");
    if (written && once) written = writeExecutable(staging / "down", "", 0600);
    if (!written) return fail("The job's folder could not be written.");
    // Staging lies in the same parent folder, so the rename is atomic and no partly written job
    // appears under its label.
    if (::rename(staging.c_str(), target.c_str()) != 0) return fail("The job's folder could not be written.");
    if (!start(target)) {
        fs::remove_all(target, ec);
        error = "The job's supervision could not be started.";
        return false;
    }
    if (once && job.runAtLoad) control(job.label, "o");
    return true;
}

// Must not run alongside load(), whose staging folder also starts with a dot and would be deleted.
// Jobs whose runsv is still alive are left running.
void Supervisor::takeUp() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) {
            fs::remove_all(entry.path(), ec); // a folder a load left half-written
            continue;
        }
        if (entry.is_directory(ec) && !supervised(entry.path())) start(entry.path());
    }
}

bool Supervisor::loaded(const std::string& label) const {
    return validLabel(label) && fs::is_directory(fs::symlink_status(jobFolder(label)));
}

std::vector<std::string> Supervisor::labels() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".") && entry.is_directory(ec)) out.push_back(name);
    }
    return out;
}

std::optional<JobState> Supervisor::state(const std::string& label) const {
    if (!loaded(label)) return std::nullopt;
    return readStatus(jobFolder(label)).value_or(JobState{});
}

// Each character is one runsv command. O_NONBLOCK makes the open fail rather than hang without a
// reader. True means the command was delivered, not that it has taken effect.
bool Supervisor::control(const std::string& label, std::string_view commands) const {
    int fd = ::open((jobFolder(label) / "supervise" / "control").c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
    ::close(fd);
    return ok;
}

// The status is read before the clock, so a limit of 0 still gives one look. An unreadable record
// counts as not done.
bool Supervisor::waitFor(const std::string& label, std::chrono::milliseconds limit,
                         const std::function<bool(const JobState&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto now = readStatus(jobFolder(label));
        if (now && done(*now)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool Supervisor::signal(const std::string& label, int signal) {
    auto now = state(label);
    // A pid of 0 would make kill() signal our own process group, hence the guard.
    if (!now || now->pid <= 0) return false;
    if (signal == SIGSTOP) return control(label, "p");
    if (signal == SIGCONT) return control(label, "c");
    return ::kill(now->pid, signal) == 0;
}

bool Supervisor::kickstart(const std::string& label, bool keepRunning) {
    auto now = state(label);
    if (!now) return false;
    if (now->pid > 0) {
        // The marker must exist before the kill, because the finish script looks for it as soon as
        // the program ends.
        writeExecutable(jobFolder(label) / "nothrottle", "", 0600);
        if (!control(label, "k")) return false;
        const pid_t old = now->pid;
        // Either 0 or the pid of an instance that runsv has already restarted ends the wait.
        waitFor(label, 5s, [old](const JobState& s) { return s.pid != old; });
    }
    return control(label, keepRunning ? "u" : "o");
}

bool Supervisor::stop(const std::string& label, std::chrono::milliseconds exitTimeOut) {
    auto now = state(label);
    if (!now) return false;
    if (now->pid > 0) writeExecutable(jobFolder(label) / "nothrottle", "", 0600);
    // runsv answers d with SIGTERM and no restart; the k further down sends SIGKILL, which a
    // program cannot catch or ignore.
    if (!control(label, "d")) return false;
    auto down = [](const JobState& s) { return s.pid == 0; };
    if (waitFor(label, exitTimeOut, down)) return true;
    control(label, "k");
    return waitFor(label, 5s, down);
}

bool Supervisor::unload(const std::string& label, std::chrono::milliseconds exitTimeOut) {
    if (!loaded(label)) return false;
    const fs::path folder = jobFolder(label);
    if (supervised(folder)) {
        stop(label, exitTimeOut);
        // x makes runsv exit once the service is down; the loop gives it up to five seconds before
        // the folder is removed.
        control(label, "x");
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             supervised(folder) && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return !ec;
}

} // namespace ostrel::launchd
