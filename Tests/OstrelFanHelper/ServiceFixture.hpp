#pragma once

// A FanService over an in-process simulated Mac, with a clock, a process list and a marker folder of
// the test's own. Time moves only through run(). Used from the test's thread only.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OstrelFanHelper/FanService.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;

inline FanCurveRule rule(std::string source, double above, std::int64_t percentage) {
    FanCurveRule r;
    r.id = Uuid(Uuid::Bytes{1, 2, 3, static_cast<std::uint8_t>(percentage)});
    r.fan = "all";
    r.percentage = percentage;
    r.source = std::move(source);
    r.aboveCelsius = above;
    return r;
}

class Service : public ::testing::Test {
protected:
    explicit Service(sim::MachineProfile profile = sim::MachineProfile::named("mac14-5")) : machine(std::move(profile)) {
        // Short: service sockets live in it, and a socket path has at most 107 bytes.
        static int serial = 0;
        folder = fs::temp_directory_path() / ("fsvc-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }
    ~Service() override { fs::remove_all(folder); }

    FanService& service() {
        if (!service_) {
            FanService::Environment environment;
            environment.clock = &clock;
            environment.markerPath = marker();
            environment.processes = [this] { return processes; };
            environment.transferValid = [this](const std::string& build, double) { return transfer && build == "206"; };
            environment.build = "206";
            environment.updateRoot = (folder / "updates").string();
            service_ = std::make_unique<FanService>(std::move(environment));
        }
        return *service_;
    }
    // A new daemon process: the next service() call makes a new service.
    void restart() { service_.reset(); }
    std::string marker() const { return (folder / "owned").string(); }
    bool markerExists() const { return fs::exists(marker()); }

    // Whole seconds of machine and clock time, one timer tick each.
    void run(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            machine.advance(1);
            clock.advance(1);
            service().tick(false);
        }
    }
    template <typename F>
    auto mac(F&& f) {
        return machine.withMachine(std::forward<F>(f));
    }
    sim::FanView fan(std::size_t index) {
        return mac([&](sim::SimulatedMac& m) { return m.fan(index); });
    }
    void pin(const std::string& name, std::optional<double> celsius) {
        mac([&](sim::SimulatedMac& m) { return m.pinTemperature(name, celsius); });
    }
    void fault(const std::string& key, std::optional<sim::KeyFault> f) {
        mac([&](sim::SimulatedMac& m) { return m.setFault(key, f); });
    }
    std::vector<sim::WriteLogEntry> writes() {
        return mac([](sim::SimulatedMac& m) { return m.writeLog(); });
    }
    void clearWrites() {
        mac([](sim::SimulatedMac& m) {
            m.clearWriteLog();
            return 0;
        });
    }
    FanHelperStatus status() { return service().status(std::nullopt); }

    sim::testing::InProcessMachine machine;
    ManualClock clock;
    std::vector<RunningProcess> processes;
    bool transfer = false;
    fs::path folder;

private:
    std::unique_ptr<FanService> service_;
};

} // namespace ostrel::testing
