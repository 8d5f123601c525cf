// The updater program: one state object and the live cooling services around it, then the role the
// command line asks for.
#include <iostream>
#include <string>
#include <vector>

#include "OstrelUpdater/CoolingServices.hpp"
#include "OstrelUpdater/Updater.hpp"

#ifdef OSTREL_UPDATER_CRASH_POINTS
#include <csignal>

#include <unistd.h>

#include "OstrelUpdateCore/ProtectedFile.hpp"
#include "OstrelUpdateCore/UpdateFailure.hpp"

namespace {

// Test build only: "/etc/ostrel/updater-crash-point", root-owned, holds "kill LABEL" or "fail LABEL";
// the installer kills itself, or fails, when it reaches that checkpoint label or phase.
void armCrashPoint(ostrel::UpdaterState& state) {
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
    armCrashPoint(state);
#endif
    ostrel::CoolingServices services(state);
    return ostrel::Updater::run(arguments, state, services, std::cout, std::cerr);
}
