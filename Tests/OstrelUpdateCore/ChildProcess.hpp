#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace ostrel::testing {

struct ChildResult {
    std::string output;
    int status = -1; // as waitpid reports it; -1 when the child could not be started
};

// Runs `body` in a forked child whose standard output is collected; the child exits with what
// `body` returns. For work that must not touch the test process: exec, namespaces.
inline ChildResult runInChild(const std::function<int()>& body) {
    ChildResult result;
    int fds[2];
    if (::pipe(fds) != 0) return result;
    std::fflush(stdout); // or the child would print what the test process still buffers
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        int code = body();
        std::fflush(stdout);
        ::_exit(code);
    }
    ::close(fds[1]);
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, got);
    ::close(fds[0]);
    if (::waitpid(child, &result.status, 0) != child) result.status = -1;
    return result;
}

} // namespace ostrel::testing
