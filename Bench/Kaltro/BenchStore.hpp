#pragma once

// The monitor store of the application's benchmarks: no daemon, monitoring services that reach
// nothing outside the process, and login items in a temporary folder removed at the end. Needs a
// QApplication first.

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Tests/Kaltro/App/QuietServices.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace ostrel::bench {

struct BenchStore {
    BenchStore(const std::string& name, std::vector<TelemetrySnapshot> initial)
        : autostart(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        MonitorStoreEnvironment env;
        env.makeFanControl = [] { return std::make_unique<FanControlService>(nullptr, FanControlEnvironment{}); };
        env.makeServices = [this] { return services.make(); };
        store = std::make_unique<MonitorStore>(
            std::move(initial), false, [] { return TelemetrySnapshot{}; }, MonitorStore::Action{}, MonitorStore::Action{},
            defaults, MonitorStore::StatusClock{}, std::move(env));
    }
    ~BenchStore() {
        store.reset();
        std::filesystem::remove_all(autostart);
    }
    BenchStore(const BenchStore&) = delete;
    BenchStore& operator=(const BenchStore&) = delete;

    platform::MemoryDefaults defaults;
    std::filesystem::path autostart;
    testing::QuietServices services{autostart, defaults};
    std::unique_ptr<MonitorStore> store;
};

} // namespace ostrel::bench
