// A job for the stand-in's system tests. At every start it appends "start PID MILLISECONDS" (on the
// monotonic clock) to /tmp/job.log and then behaves as /tmp/job.mode says:
//   "exit": ends at once; "ignore-term": ignores SIGTERM; otherwise it runs until SIGTERM.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

int main() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::ofstream("/tmp/job.log", std::ios::app)
        << "start " << ::getpid() << " " << (now.tv_sec * 1000 + now.tv_nsec / 1000000) << std::endl;
    std::string mode;
    std::ifstream("/tmp/job.mode") >> mode;
    if (mode == "exit") return 0;
    if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
}
