// The daemon's costs on the "Mac14,5" profile with a rules policy: CPU time of one control tick, the
// apply round trip from a client's send to its reply (median and 99th percentile), and the resident
// memory of a process that holds the service and its listener. The simulated Mac runs on its own
// thread behind a socket, so the tick's CPU time is the daemon's own work.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchDaemon.hpp"
#include "OstrelFanHelper/ClientEndpoint.hpp"
#include "OstrelFanHelper/FanService.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using bench::Daemon;

FanPolicy rulesPolicy() {
    FanPolicy policy;
    policy.mode = FanPolicyMode::rules;
    const char* sources[] = {"highestCPU", "highestGPU", "averageCPU", "highest"};
    for (int i = 0; i < 4; ++i) {
        FanCurveRule rule;
        rule.id = Uuid(Uuid::Bytes{static_cast<std::uint8_t>(i + 1)});
        rule.fan = "all";
        rule.percentage = 30 + 10 * i;
        rule.source = sources[i];
        rule.aboveCelsius = 30 + 5 * i;
        policy.rules.push_back(rule);
    }
    return policy;
}

double residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

void BM_ControlTick(benchmark::State& state) {
    Daemon daemon;
    FanService& service = *daemon.service;
    service.queue().sync([&] { service.setPolicy(rulesPolicy()); });
    for (auto _ : state) {
        service.tick(false);
    }
    state.counters["rss_kB"] = residentKilobytes();
    service.setPolicy(FanPolicy::system);
    service.tick(true);
    service.tick(true);
}
BENCHMARK(BM_ControlTick)->Unit(benchmark::kMicrosecond);

void BM_ApplyRoundTrip(benchmark::State& state) {
    Daemon daemon;
    xpc::Listener::Options listen;
    listen.folder = daemon.folder / "xpc";
    HelperListener listener(*daemon.service, listen);
    xpc::ConnectionOptions connect;
    connect.folder = listen.folder;
    xpc::ServiceConnection client(std::string(FanControlIdentity::helper), nullptr, connect);
    const std::string first = FanPolicyRequest(rulesPolicy()).encode();
    const std::string second = FanPolicyRequest(FanPolicy::fixed(40, 5)).encode();
    std::vector<double> milliseconds;
    bool flip = false;
    for (auto _ : state) {
        const std::string& body = (flip = !flip) ? first : second;
        const auto start = std::chrono::steady_clock::now();
        auto reply = client.callSync("apply:withReply:", xpc::Data(body.begin(), body.end()), std::chrono::seconds(5));
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!reply) state.SkipWithError("no reply");
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    if (!milliseconds.empty()) {
        state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
        state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
    }
    state.counters["rss_kB"] = residentKilobytes();
    daemon.service->queue().sync([&] {
        daemon.service->setPolicy(FanPolicy::system);
        daemon.service->tick(true);
    });
}
BENCHMARK(BM_ApplyRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(300);

} // namespace
} // namespace ostrel
