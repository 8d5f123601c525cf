/*
 * Starts programs in two ways and, on success, returns only once the program is known to run.
 * launchDetached forks twice and learns the outcome through a close-on-exec pipe: the process id
 * comes first, then either an error number or end of file. launchInUserSession asks the user's
 * service manager over D-Bus for a transient unit, then processes bus messages until the unit's
 * start job is reported finished. It returns false when the manager cannot be used, so that a
 * caller can choose the other way, and throws when the manager refused or the start failed.
 */
#include "Platform/Workspace/Workspace.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include <systemd/sd-bus.h>

namespace ostrel::workspace {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on scope exit, so the throws in launchDetached leak nothing.
// reset() closes early and stores -1, which keeps the destructor from closing a number that may
// have been reused since.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Reads exactly `size` bytes; false at end of file first.
bool readAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both give false, and bytes that came before are already in
        // `data`.
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Continues after short writes and interrupted calls, and gives up silently on other failures. It
// allocates nothing, so the forked children can use it.
void writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

// After fork, only async-signal-safe calls: everything below is a plain system call.
[[noreturn]] void execDetached(const char* program, char* const* argv, int devNull, int report) {
    const pid_t self = ::getpid();
    // The id must precede any error number, because launchDetached reads the two values in that
    // order.
    writeAll(report, &self, sizeof self);
    // The signal mask survives exec, so without this the program would start with whatever signals
    // the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit
    // default for each. The calls for SIGKILL and SIGSTOP fail, which does no harm.
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    for (int stream = 0; stream < 3; ++stream) {
        if (::dup2(devNull, stream) < 0) {
            const int error = errno;
            writeAll(report, &error, sizeof error);
            ::_exit(127);
        }
    }
    // Everything above the standard streams closes at exec, the report pipe with it.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Used when close_range fails, for instance on a kernel without it. The report pipe stays
        // open because a failed exec must still be reported; its own O_CLOEXEC flag closes it on
        // success. An unknown limit (-1) counts as 65536.
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
            if (fd != report) ::close(fd);
        }
    }
    ::execv(program, argv);
    const int error = errno;
    writeAll(report, &error, sizeof error);
    ::_exit(127);
}

std::string startFailure(const fs::path& executable, int error) {
    return "Could not start " + executable.string() + ": " + std::strerror(error) + ".";
}

} // namespace

// The pipe tells success from failure. If the program runs as process 4242, the parent reads 4242,
// then end of file, and returns 4242. If the file is missing, it reads 4242, then ENOENT, and
// throws with that reason.
pid_t launchDetached(const fs::path& executable, const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw WorkspaceError("No arguments for " + executable.string() + ".");
    // execv wants mutable char pointers. They point into `copies`, which must not change or go
    // away before the exec. All strings are prepared before the fork, since allocating in the
    // child could deadlock on a lock another thread held.
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string program = executable.string();

    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.fd < 0) throw WorkspaceError(startFailure(executable, errno));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw WorkspaceError(startFailure(executable, errno));
    Fd readEnd(ends[0]), writeEnd(ends[1]);

    const pid_t first = ::fork();
    if (first < 0) throw WorkspaceError(startFailure(executable, errno));
    if (first == 0) {
        // The middle process leads a new session and leaves at once, so the program is nobody's child
        // here and can never take a controlling terminal of ours.
        ::close(readEnd.fd);
        if (::setsid() < 0) {
            const int error = errno;
            // An id of 0 tells the parent that no program process exists; the error number follows
            // as usual.
            pid_t none = 0;
            writeAll(writeEnd.fd, &none, sizeof none);
            writeAll(writeEnd.fd, &error, sizeof error);
            ::_exit(127);
        }
        const pid_t second = ::fork();
        if (second == 0) execDetached(program.c_str(), argv.data(), devNull.fd, writeEnd.fd);
        if (second < 0) {
            const int error = errno;
            const pid_t none = 0;
            writeAll(writeEnd.fd, &none, sizeof none);
            writeAll(writeEnd.fd, &error, sizeof error);
        }
        ::_exit(second < 0 ? 127 : 0);
    }
    // The parent's own write end has to close before the reads below: while it is open, end of
    // file never arrives and a successful start would block forever.
    writeEnd.reset();
    int status = 0;
    // Reaps the middle process, which exits without waiting for the program, so no zombie remains.
    // Its status is not consulted, as the pipe carries the details.
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t started = -1;
    // End of file before a whole id means that the children died without reporting, so there is no
    // error number to show and ECHILD stands in.
    if (!readAll(readEnd.fd, &started, sizeof started)) throw WorkspaceError(startFailure(executable, ECHILD));
    int error = 0;
    // End of file without an error number: the exec closed the pipe, so the program runs.
    if (readAll(readEnd.fd, &error, sizeof error) || started <= 0) {
        throw WorkspaceError(startFailure(executable, error != 0 ? error : ECHILD));
    }
    return started;
}

namespace {

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

// Shared between launchInUserSession and its signal callback: `path` is the job to look for, and
// `result` stays empty until that job is removed.
struct JobWait {
    std::string path;
    std::optional<std::string> result;
};

// Called for the removal of other jobs too, so it compares the job path and ignores the rest.
// Returning 0 even for an unreadable message keeps the bus processing going.
int onJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* wait = static_cast<JobWait*>(userdata);
    std::uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) < 0) return 0;
    if (job && result && wait->path == job) wait->result = result;
    return 0;
}

// Replaces everything but letters and digits in the file name and adds a random number: "my app"
// may become "app-ostrel-my_app-123.service". The number lets several instances of one program run
// as separate units.
std::string unitName(const fs::path& executable) {
    std::string name = "app-ostrel-";
    for (char c : executable.filename().string()) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    std::random_device random;
    name += "-" + std::to_string(random()) + ".service";
    return name;
}

} // namespace

// Connects to the bus by its socket path instead of the environment, so it works even when the
// caller lacks the session's variables. Failures up to the finished request return false; later
// ones throw unless the error says that no manager answered.
bool launchInUserSession(const fs::path& executable, const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw WorkspaceError("No arguments for " + executable.string() + ".");
    const std::string socket = "/run/user/" + std::to_string(::getuid()) + "/bus";
    if (::access(socket.c_str(), F_OK) != 0) return false;
    Bus bus;
    if (sd_bus_new(&bus.bus) < 0) return false;
    const std::string address = "unix:path=" + socket;
    // A connection made from a plain address must be marked as a bus client, otherwise the library
    // skips the Hello exchange that a message bus requires.
    if (sd_bus_set_address(bus.bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus.bus, 1) < 0 ||
        sd_bus_start(bus.bus) < 0) {
        return false;
    }
    JobWait wait;
    // The match is installed before the unit is requested, since a quick job could otherwise be
    // removed before anyone listens. Signals that arrive during sd_bus_call are queued, so the
    // callback first runs in the loop below, when wait.path is set.
    if (sd_bus_match_signal(bus.bus, nullptr, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                            "org.freedesktop.systemd1.Manager", "JobRemoved", onJobRemoved, &wait) < 0) {
        return false;
    }

    sd_bus_message* request = nullptr;
    if (sd_bus_message_new_method_call(bus.bus, &request, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", "StartTransientUnit") < 0) {
        return false;
    }
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> owned(request, sd_bus_message_unref);
    const std::string unit = unitName(executable);
    const std::string program = executable.string();
    // Each append depends on the one before, so the chain stops at the first failure. "fail" makes
    // the manager refuse the request if it conflicts with a queued job.
    bool built = sd_bus_message_append(request, "ss", unit.c_str(), "fail") >= 0 &&
                 sd_bus_message_open_container(request, 'a', "(sv)") >= 0 &&
                 // "exec": the job finishes once the program runs, and fails when it cannot be started.
                 sd_bus_message_append(request, "(sv)", "Type", "s", "exec") >= 0 &&
                 sd_bus_message_append(request, "(sv)", "CollectMode", "s", "inactive-or-failed") >= 0 &&
                 sd_bus_message_append(request, "(sv)", "Description", "s", program.c_str()) >= 0 &&
                 sd_bus_message_open_container(request, 'r', "sv") >= 0 &&
                 sd_bus_message_append(request, "s", "ExecStart") >= 0 &&
                 sd_bus_message_open_container(request, 'v', "a(sasb)") >= 0 &&
                 sd_bus_message_open_container(request, 'a', "(sasb)") >= 0 &&
                 sd_bus_message_open_container(request, 'r', "sasb") >= 0 &&
                 sd_bus_message_append(request, "s", program.c_str()) >= 0 &&
                 sd_bus_message_open_container(request, 'a', "s") >= 0;
    for (std::size_t i = 0; built && i < arguments.size(); ++i) {
        built = sd_bus_message_append(request, "s", arguments[i].c_str()) >= 0;
    }
    // Closes in reverse order: first the argument list, then, after the boolean, the command
    // structure, the command array, the variant, the property and the property array. The last
    // append is an empty list of auxiliary units.
    built = built && sd_bus_message_close_container(request) >= 0 && sd_bus_message_append(request, "b", 0) >= 0 &&
            sd_bus_message_close_container(request) >= 0 && sd_bus_message_close_container(request) >= 0 &&
            sd_bus_message_close_container(request) >= 0 && sd_bus_message_close_container(request) >= 0 &&
            sd_bus_message_close_container(request) >= 0 && sd_bus_message_append(request, "a(sa(sv))", 0) >= 0;
    if (!built) return false;

    sd_bus_message* reply = nullptr;
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
    const int called = sd_bus_call(bus.bus, request, 10'000'000, &error, &reply);
    if (called < 0) {
        // No service manager on this bus: the caller starts the program itself.
        const bool absent = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                            sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
                            sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                            sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) || !sd_bus_error_is_set(&error);
        // The text is copied before the error that owns it is freed.
        const std::string text = error.message ? error.message : std::strerror(-called);
        sd_bus_error_free(&error);
        if (absent) return false;
        throw WorkspaceError("Could not start " + program + ": " + text);
    }
    const char* job = nullptr;
    // `job` points into the reply, so it is copied before the reply is released.
    if (sd_bus_message_read(reply, "o", &job) >= 0 && job) wait.path = job;
    sd_bus_message_unref(reply);
    if (wait.path.empty()) throw WorkspaceError("Could not start " + program + ".");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A positive result means more may be queued, so the loop goes on at once; on 0 it sleeps up
    // to half a second, which lets the 30 seconds overrun by about that much.
    while (!wait.result && std::chrono::steady_clock::now() < deadline) {
        const int processed = sd_bus_process(bus.bus, nullptr);
        if (processed < 0) break;
        if (processed == 0) sd_bus_wait(bus.bus, 500'000);
    }
    // An empty result also differs from "done", so a time-out or a lost connection throws just
    // like a failed job.
    if (wait.result != "done") throw WorkspaceError("Could not start " + program + ".");
    return true;
}

} // namespace ostrel::workspace
