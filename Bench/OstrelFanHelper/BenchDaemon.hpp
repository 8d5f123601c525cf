#pragma once

// The benchmarks' daemon: one FanService over a simulated Mac of its own, served from a thread of
// this process behind a real socket, with its marker and update folder in a temporary folder.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "OstrelFanHelper/FanService.hpp"
#include "OstrelFanHelper/HelperProgram.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel::bench {

namespace fs = std::filesystem;

// One daemon's worth of state over a simulated Mac of its own.
struct Daemon {
    // The daemon's own bound on allocation arenas, set before the simulated Mac's and the service's
    // threads start, so that the figures are those of the daemon.
    bool arenasBound = (boundAllocationArenas(), true);
    fs::path folder;
    sim::testing::SocketMachine machine;
    std::unique_ptr<FanService> service;

    Daemon()
        : folder(fs::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()))),
          machine("mac14-5", (prepare(folder) / "machine").string()) {
        FanService::Environment environment = FanService::Environment::system();
        environment.markerPath = (folder / "owned").string();
        environment.updateRoot = (folder / "updates").string();
        service = std::make_unique<FanService>(std::move(environment));
    }
    ~Daemon() {
        service.reset();
        fs::remove_all(folder);
    }
    template <typename F>
    auto mac(F&& f) {
        return machine.service().withMachine(std::forward<F>(f));
    }
    static const fs::path& prepare(const fs::path& folder) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        return folder;
    }
};

} // namespace ostrel::bench
