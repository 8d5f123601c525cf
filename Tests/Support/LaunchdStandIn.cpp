/*
 * Runs the broker under runit's runsvdir and drives it from a test. Starting writes the service's
 * run script, forks runsvdir on the service folder and waits for the broker's socket. Stopping
 * ends runsvdir first, so that nothing starts a new supervisor, then tells each remaining runsv
 * through its control pipe to take its service down. The fake authority is steered by a file, and
 * launchctl runs as a child whose output is collected in another.
 */
#include "Tests/Support/LaunchdStandIn.hpp"

#include "Platform/Launchd/Authority.hpp"
#include "Platform/Launchd/Protocol.hpp"
#include "Platform/XPC/Transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// runsv keeps the reading end of this pipe open while it lives. A non-blocking open for writing
// fails without a reader, so success means the supervisor is still there.
bool supervised(const fs::path& folder) {
    int fd = ::open((folder / "supervise" / "ok").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void control(const fs::path& folder, const char* commands) {
    int fd = ::open((folder / "supervise" / "control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, commands, std::strlen(commands));
    ::close(fd);
}

} // namespace

LaunchdStandIn::LaunchdStandIn(fs::path broker, fs::path launchctl)
    : broker_(std::move(broker)), launchctl_(std::move(launchctl)) {}

LaunchdStandIn::~LaunchdStandIn() { stop(); }

fs::path LaunchdStandIn::jobFolder(const std::string& label) { return fs::path(launchd::jobsFolder) / label; }

std::string LaunchdStandIn::start(std::chrono::milliseconds limit) {
    const fs::path service = fs::path(launchd::serviceFolder) / "ostrel-launchd";
    fs::create_directories(service);
    fs::create_directories(launchd::jobsFolder);
    {
        std::ofstream run(service / "run");
        // exec puts the broker in the shell's place, so the signals runsv sends reach the broker
        // itself.
        run << "#!/bin/sh\nexec 2>&1\nexec " << broker_.string() << "\n";
    }
    fs::permissions(service / "run", fs::perms(0755));
    // A socket left by a broker stopped before is no sign of the new one.
    const fs::path socket = fs::path(xpc::defaultSocketFolder) / std::string(launchd::serviceName);
    std::error_code ignored;
    fs::remove(socket, ignored);
    const std::string services(launchd::serviceFolder); // the child allocates nothing before exec
    pid_t pid = ::fork();
    if (pid == 0) {
        // A blocked signal stays blocked across exec, so the mask is cleared lest the services
        // inherit one that holds back SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int log = ::open("/tmp/runsvdir.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execl("/usr/bin/runsvdir", "runsvdir", services.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return "fork failed";
    runsvdir_ = pid;
    // On a timeout runsvdir_ stays set, so stop still ends what was started.
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (fs::exists(socket)) return {};
        std::this_thread::sleep_for(20ms);
    }
    return "the broker did not start (see /tmp/runsvdir.log)";
}

void LaunchdStandIn::stop() {
    if (runsvdir_ > 0) {
        // runsvdir ends on SIGTERM and leaves its services running: they are stopped below.
        ::kill(runsvdir_, SIGTERM);
        int status = 0;
        ::waitpid(runsvdir_, &status, 0);
        runsvdir_ = -1;
    }
    std::error_code ec;
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(launchd::jobsFolder, ec)) folders.push_back(entry.path());
    folders.push_back(fs::path(launchd::serviceFolder) / "ostrel-launchd");
    // d takes the service down without a restart, k kills it, x makes runsv exit. Every folder is
    // told before the first wait, so the jobs end side by side; each wait gives up after 5
    // seconds.
    for (const fs::path& folder : folders) control(folder, "dkx");
    for (const fs::path& folder : folders) {
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             supervised(folder) && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
    }
}

void LaunchdStandIn::authority(const std::string& answer) {
    const std::string path(launchd::FakeAuthority::answerFile);
    std::ofstream(path, std::ios::trunc) << answer << "\n";
    ::chmod(path.c_str(), 0644);
}

LaunchdStandIn::Run LaunchdStandIn::launchctl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{launchctl_.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into these strings, so the vector must be complete first: growing it could
    // move them.
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string output = "/tmp/launchctl." + std::to_string(::getpid()) + ".out";
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Run run;
    int status = 0;
    // Waiting first makes the output complete before it is read. A tool killed by signal 9 gives
    // 137, a failed exec 127; exit stays -1 when fork or waitpid fails.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    run.output = text.str();
    return run;
}

} // namespace ostrel::testing
