// The work of one guardian cycle on the "Mac14,5" profile, served by a simulated Mac on a socket of
// its own thread (real time, so the fans ramp): the Max hold with its read-back, the cooling sample,
// the heartbeat's durable write, and all three together. The guardian pauses 100 ms after this work;
// its heartbeat must stay well under a second old.
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "OstrelUpdater/GuardianRecords.hpp"
#include "OstrelUpdater/MaxInsurance.hpp"
#include "Tests/OstrelUpdater/GuardianTestSupport.hpp"

namespace ostrel::updater {
namespace {

struct Rig {
    Rig() : machine("mac14-5", host.base + "/machine.sock"), context(host) {
        context.pause = [](double seconds) { ::usleep(static_cast<useconds_t>(seconds * 1e6)); };
        hardware = std::make_unique<MaxInsurance>(context);
        hardware->hold();
    }
    testing::FakeHost host;
    sim::testing::SocketMachine machine;
    CoolingContext context;
    std::unique_ptr<MaxInsurance> hardware;
};

void BM_Hold(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) rig.hardware->hold();
}
BENCHMARK(BM_Hold)->Unit(benchmark::kMillisecond);

void BM_Sample(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) benchmark::DoNotOptimize(rig.hardware->sample());
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMillisecond);

void BM_HeartbeatWrite(benchmark::State& state) {
    Rig rig;
    const json::Json record = heartbeat(rig.hardware->sample(), true, false);
    for (auto _ : state) writeHeartbeat(rig.host.stage, record);
}
BENCHMARK(BM_HeartbeatWrite)->Unit(benchmark::kMillisecond);

void BM_GuardianCycleWork(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        rig.hardware->hold();
        writeHeartbeat(rig.host.stage, heartbeat(rig.hardware->sample(), true, false));
    }
}
BENCHMARK(BM_GuardianCycleWork)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ostrel::updater
