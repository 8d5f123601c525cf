// The daemon's cost at rest on the "Mac14,5" profile, for the run script's rules policy, a fixed 50 %
// and a rule on the "highest" source (which adds the battery and the internal SSD): the SMC calls of
// one control tick by command, the storage requests of a tick, the daemon's CPU time per tick, and
// its CPU time per second while its own timer ticks for OSTREL_BENCH_SECONDS (2 s by default, so that
// CTest's run stays short; the figures are taken over 60 s). The simulated Mac serves a socket from its own thread, so
// only the daemon's work counts.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "BenchDaemon.hpp"
#include "OstrelFanHelper/FanService.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using bench::Daemon;

FanCurveRule rule(std::uint8_t id, std::int64_t percentage, const char* source, double above) {
    FanCurveRule made;
    made.id = Uuid(Uuid::Bytes{id});
    made.fan = "all";
    made.percentage = percentage;
    made.source = source;
    made.aboveCelsius = above;
    return made;
}

enum PolicyKind { rulesKind, fixedKind, highestKind };

FanPolicy policyOf(std::int64_t kind) {
    if (kind == fixedKind) return FanPolicy::fixed(50, 3);
    FanPolicy policy;
    policy.mode = FanPolicyMode::rules;
    policy.rampSeconds = 3;
    if (kind == rulesKind) {
        policy.rules = {rule(1, 40, "highestCPU", 55), rule(2, 80, "highestCPUGPU", 75)};
    } else {
        policy.rules = {rule(1, 40, "highest", 55)};
    }
    return policy;
}

const char* policyName(std::int64_t kind) {
    return kind == rulesKind ? "rules" : kind == fixedKind ? "fixed" : "highest";
}

double threadCPUMicroseconds() {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_nsec) / 1e3;
}

// CPU time of the threads named after a queue label (as the kernel keeps it: 15 bytes), in ms.
double queueCPUMilliseconds(const std::string& label) {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != label.substr(0, 15)) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double nanoseconds = 0;
        schedstat >> nanoseconds;
        total += nanoseconds / 1e6;
    }
    return total;
}

// Hands the fans back before the daemon goes.
void handBack(Daemon& daemon) {
    daemon.service->queue().sync([&] {
        daemon.service->setPolicy(FanPolicy::system);
        daemon.service->tick(true);
    });
}

void BM_RestingTick(benchmark::State& state) {
    Daemon daemon;
    FanService& service = *daemon.service;
    service.setPolicy(policyOf(state.range(0)));
    for (int i = 0; i < 5; ++i) service.tick(false); // the ramp settles and every key has been seen
    const sim::SMCCallCounts before = daemon.mac([](sim::SimulatedMac& m) { return m.smcCallCounts(); });
    const std::size_t storageBefore = daemon.mac([](sim::SimulatedMac& m) { return m.storageRequests(); });
    double cpu = 0;
    for (auto _ : state) {
        const double start = threadCPUMicroseconds();
        service.tick(false);
        cpu += threadCPUMicroseconds() - start;
    }
    const sim::SMCCallCounts after = daemon.mac([](sim::SimulatedMac& m) { return m.smcCallCounts(); });
    const std::size_t storageAfter = daemon.mac([](sim::SimulatedMac& m) { return m.storageRequests(); });
    const auto ticks = static_cast<double>(state.iterations());
    state.SetLabel(policyName(state.range(0)));
    state.counters["smc_total"] = static_cast<double>(after.total() - before.total()) / ticks;
    state.counters["smc_keyInfo"] = static_cast<double>(after.keyInfo - before.keyInfo) / ticks;
    state.counters["smc_read"] = static_cast<double>(after.read - before.read) / ticks;
    state.counters["smc_write"] = static_cast<double>(after.write - before.write) / ticks;
    state.counters["storage"] = static_cast<double>(storageAfter - storageBefore) / ticks;
    state.counters["cpu_us_tick"] = cpu / ticks;
    handBack(daemon);
}
BENCHMARK(BM_RestingTick)->Arg(rulesKind)->Arg(fixedKind)->Arg(highestKind)->Unit(benchmark::kMicrosecond);

long restingSeconds() {
    const char* text = std::getenv("OSTREL_BENCH_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return seconds > 0 ? seconds : 2;
}

// One iteration: the daemon's own timer runs for the chosen time.
void BM_RestingSeconds(benchmark::State& state) {
    const long seconds = restingSeconds();
    for (auto _ : state) {
        Daemon daemon;
        daemon.service->queue().sync([&] { daemon.service->setPolicy(policyOf(state.range(0))); });
        daemon.service->start();
        std::this_thread::sleep_for(std::chrono::seconds(2)); // start-up and ramp
        const double start = queueCPUMilliseconds("Ostrel.FanService");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["cpu_ms_per_s"] =
            (queueCPUMilliseconds("Ostrel.FanService") - start) / static_cast<double>(seconds);
        handBack(daemon);
    }
    state.SetLabel(policyName(state.range(0)));
}
BENCHMARK(BM_RestingSeconds)
    ->Arg(rulesKind)
    ->Arg(fixedKind)
    ->Arg(highestKind)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
} // namespace ostrel
