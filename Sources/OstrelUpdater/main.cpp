// The updater program: one state object and the live cooling services around it, then the role the
// command line asks for.
#include <iostream>
#include <string>
#include <vector>

#include "OstrelUpdater/CoolingServices.hpp"
#include "OstrelUpdater/Updater.hpp"

#ifdef OSTREL_UPDATER_CRASH_POINTS
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/ProtectedFile.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace {

// The guardian the installer started, as the stage's process record names it.
void killGuardian(const ostrel::UpdaterState& state) {
    if (!state.ownedStage) return;
    try {
        const auto owners = state.load(*state.ownedStage + "/processes.json");
        const auto guardian = owners.at("guardian").at("pid").get<pid_t>();
        if (guardian > 1) ::kill(guardian, SIGKILL);
    } catch (...) {
    }
}

// Test build only: "/etc/ostrel/updater-crash-point", root-owned, holds one order:
// - "kill LABEL" / "fail LABEL": the updater kills itself, or fails, when it reaches that checkpoint
//   label or phase;
// - "kill-guardian LABEL": the installer kills its guardian there and goes on;
// - "power-loss LABEL": the installer kills its guardian, if it has one yet, and then itself;
// - "trace FILE": the installer appends every label it reaches to FILE, one a line with a tab and
//   the raw monotonic clock in seconds, so that tests learn the labels from a run rather than from
//   their own text, and benches the time each phase takes.
void armCrashPoint(ostrel::UpdaterState& state, const std::vector<std::string>& arguments) {
    std::string order;
    try {
        order = ostrel::ProtectedFile::read("/etc/ostrel/updater-crash-point", {0, 022, 1, 4096}, {"", ""});
    } catch (...) {
        return;
    }
    while (!order.empty() && (order.back() == '\n' || order.back() == ' ')) order.pop_back();
    const auto space = order.find(' ');
    if (space == std::string::npos) return;
    const std::string action = order.substr(0, space), label = order.substr(space + 1);
    const bool installer = arguments.size() > 1 && arguments[1] != "--guard";
    if (action == "trace") {
        if (!installer) return;
        state.reached = [file = label](const std::string& reached) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return;
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
            const std::string line =
                reached + "\t" + std::to_string(static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9) + "\n";
            [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
            ::close(fd);
        };
        return;
    }
    if (action == "kill-guardian" || action == "power-loss") {
        if (!installer) return;
        state.reached = [&state, label, action](const std::string& reached) {
            if (reached != label) return;
            killGuardian(state);
            if (action == "power-loss") ::kill(::getpid(), SIGKILL);
        };
        return;
    }
    state.reached = [action, label](const std::string& reached) {
        if (reached != label) return;
        if (action == "kill") ::kill(::getpid(), SIGKILL);
        if (action == "fail") throw ostrel::UpdateFailure("Injected failure at " + label + ".");
    };
}

} // namespace
#endif

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    ostrel::UpdaterState state;
#ifdef OSTREL_UPDATER_CRASH_POINTS
    armCrashPoint(state, arguments);
#endif
    ostrel::CoolingServices services(state);
    return ostrel::Updater::run(arguments, state, services, std::cout, std::cerr);
}
