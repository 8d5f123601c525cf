// ostrel-machine: the simulated Mac. One process serves every program's hardware access.
//   ostrel-machine [--socket PATH] [--profile NAME|FILE] [--os-version VERSION]

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Simulator/MachineServer.hpp"

int main(int argc, char** argv) {
    std::string path = ostrel::machine::kSocketPath;
    std::string profileName = "mac14-5";
    std::string osVersion; // empty: the profile's own
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--socket" || arg == "--profile") && i + 1 < argc) {
            (arg == "--socket" ? path : profileName) = argv[++i];
        } else if (arg == "--os-version" && i + 1 < argc && argv[i + 1][0] != '\0') {
            osVersion = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ostrel-machine [--socket PATH] [--profile NAME|FILE] [--os-version VERSION]\n");
            return 64;
        }
    }

    ostrel::sim::MachineProfile profile;
    try {
        profile = ostrel::sim::MachineProfile::named(profileName);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel-machine: %s\n", error.what());
        return 66;
    }
    if (!osVersion.empty()) profile.osVersion = osVersion;

    // Signals are taken by one waiting thread, so every other thread runs with them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ostrel::sim::MachineService service(std::move(profile), true);
    ostrel::sim::MachineServer server(service, path);
    std::string error;
    if (!server.listen(error)) {
        std::fprintf(stderr, "ostrel-machine: %s\n", error.c_str());
        return 71;
    }
    std::thread waiter([&] {
        int signal = 0;
        do {
            sigwait(&signals, &signal);
        } while (signal == SIGPIPE);
        server.stop();
    });
    std::fprintf(stderr, "ostrel-machine: %s on %s\n", profileName.c_str(), path.c_str());
    server.run();
    // run() returns only after stop(); the waiter has its signal by then unless run() failed.
    if (waiter.joinable()) {
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    return 0;
}
