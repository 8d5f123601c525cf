#pragma once

// The processes a test started itself, and their end. A test ends them before it removes a folder
// they may write into: a removal that races a writer fails on an entry that vanished under it.
// Used from the test's thread, which must be the only one starting processes meanwhile.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::testing {

// A process as /proc records it: its state ('Z' for ended and not yet reaped) and its parent.
struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
};

// Nothing once the process is gone and reaped.
inline std::optional<ProcessStat> processStat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The name in parentheses may hold anything; the state and the parent follow its end.
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    ProcessStat found;
    if (!(rest >> found.state >> found.parent)) return std::nullopt;
    return found;
}

// The children of this process not yet reaped (running, or ended and waiting to be reaped).
inline std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (const std::optional<ProcessStat> stat = processStat(pid); stat && stat->parent == self)
            children.push_back(pid);
    }
    return children;
}

// Ends a child of this process and reaps it. SIGKILL: no child can catch it or put its end off.
// Until it is reaped the id stays the child's, so no other process can be signalled.
inline void endChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Ends and reaps every child of this process.
inline void endChildProcesses() {
    for (pid_t pid : childProcesses()) endChild(pid);
}

} // namespace ostrel::testing
