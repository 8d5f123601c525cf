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
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::testing {

// The children of this process not yet reaped (running, or ended and waiting to be reaped), found
// by the parent that /proc records for each process.
inline std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // The name in parentheses may hold anything; the state and the parent follow its end.
        const auto close = stat.rfind(") ");
        if (close == std::string::npos) continue; // ended and reaped meanwhile
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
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
