#include "Platform/Authorization/AdministratorCommand.hpp"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

namespace ostrel::platform {

AdministratorCommand::Outcome AdministratorCommand::run(const std::string& command, const std::string& program) {
    if (::access(program.c_str(), X_OK) != 0) return Outcome::notStarted;
    const char* arguments[] = {program.c_str(), "/bin/sh", "-c", command.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) return Outcome::notStarted;
    if (child == 0) {
        // Only the standard streams go to the privileged side, and none of the signals that the
        // calling thread blocks stays blocked in the root job.
        ::close_range(3, ~0U, 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(program.c_str(), const_cast<char* const*>(arguments));
        ::_exit(127);
    }
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(child, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != child) return Outcome::notAuthorized;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::succeeded : Outcome::notAuthorized;
}

} // namespace ostrel::platform
