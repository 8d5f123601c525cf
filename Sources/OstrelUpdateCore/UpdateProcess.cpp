/*
 * Runs one tool to its end or its time limit and hands back what it printed. Output goes to a
 * private temporary file, not a pipe, so a child that prints a lot cannot block on a full pipe
 * while the caller only polls. Control runs in one line: create the file, spawn the child on it,
 * poll with waitpid, then check the output's size, read it, and judge the exit status last. An
 * OutputFile owns the file from its creation, so a throw at a later step still closes and removes
 * it.
 */
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Clock/Clock.hpp"

extern char** environ;

namespace ostrel {

namespace {

using update::platformError;

// Closes and removes the output file on every way out.
struct OutputFile {
    // Must not be copied: each copy would close the same descriptor and unlink the same path
    // again.
    std::string path;
    int fd = -1;
    ~OutputFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
};

// Reaps `pid` if it has ended; true once it has. A child whose status was taken elsewhere (SIGCHLD
// ignored) is an error, never a success.
bool reaped(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) platformError("wait for tool");
    }
}

void waitFor(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::string UpdateProcess::run(const std::string& executable, const std::vector<std::string>& arguments, double timeout) {
    // Read and write on one descriptor: the child writes through its copy, we read it back after.
    auto path = update::temporaryFolder() + "/" + update::makeUUID();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw UpdateFailure(prepareFailed);
    // Made only after open() succeeded: with O_EXCL a failed open can mean that the path already
    // belongs to something else, which the destructor would unlink.
    OutputFile output{path, fd};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both streams share one open file and so one offset, which keeps them from overwriting each
    // other. The duplicates survive exec, while fd itself closes there through O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawnError = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) throw std::system_error(spawnError, std::generic_category(), "launch " + executable);

    int status = 0;
    bool running = !reaped(pid, status);
    if (running) {
        const double deadline = Clock::system().uptime() + timeout;
        for (;;) {
            // Tested before the sleep, with one more reaped() after it, so a child that ends
            // during the last 20 ms counts as finished, not as timed out.
            if (!(deadline > Clock::system().uptime())) break; // a limit that is not a number ends the wait too
            ::usleep(20'000);
            if (reaped(pid, status)) {
                running = false;
                break;
            }
        }
    }
    if (running) {
        ::kill(pid, SIGKILL);
        waitFor(pid, status);
        throw UpdateFailure(timedOut);
    }

    struct stat info {};
    if (::fstat(fd, &info) != 0) platformError("stat tool output");
    if (info.st_size < 0 || info.st_size >= outputLimit) throw UpdateFailure(outputTooLarge);

    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        // The child's writes moved the shared offset, so pread names its own position, starting at
        // 0.
        ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) platformError("read tool output");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);

    // Exit code 3 gives 3 and death by SIGKILL gives 9; either way a value other than 0 becomes a
    // failure.
    int termination = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
    if (termination != 0) {
        std::string_view all(text);
        auto tail = all.size() > tailBytes ? all.substr(all.size() - tailBytes) : all;
        throw UpdateProcessFailure(update::lastComponent(executable), termination, update::repairUTF8(tail));
    }
    return update::repairUTF8(text);
}

} // namespace ostrel
