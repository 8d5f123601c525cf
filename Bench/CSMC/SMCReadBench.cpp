// What one SMC read costs through the simulated Mac's socket, and a sweep of every key of the
// Mac14,5 profile (list, then read each).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "CSMC/CSMC.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace {

using namespace ostrel;

// One machine behind a real socket for the whole program.
struct Fixture {
    // The process id in the socket name keeps two runs at once on separate paths. The machine
    // member is built before this body runs, so the simulated Mac exists by the time the
    // connection is opened.
    Fixture()
        : machine("mac14-5",
                  (std::filesystem::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()) + ".sock"))
                      .string()) {
        tq_smc_open(&connection);
    }
    // Runs before the machine member is destroyed, so the connection closes while its other end
    // still exists.
    ~Fixture() { tq_smc_close(connection); }
    sim::testing::SocketMachine machine;
    std::uint32_t connection = 0;
};

Fixture& fixture() {
    // Built on the first call and then shared. Each benchmark fetches it before its timed loop,
    // which keeps start-up out of the figures.
    static Fixture instance;
    return instance;
}

void SMCReadThroughSocket(benchmark::State& state) {
    auto& f = fixture();
    TQSMCValue value{};
    double number = 0;
    for (auto _ : state) {
        if (tq_smc_read(f.connection, "Tp01", &value) != ioreturn::kSuccess || !tq_smc_decode(&value, &number))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(number);
    }
}
BENCHMARK(SMCReadThroughSocket);

void SMCPayloadReadThroughSocket(benchmark::State& state) {
    auto& f = fixture();
    TQSMCValue value{};
    // One full read, outside the timing, fills the struct that every timed payload read is then
    // handed again.
    tq_smc_read(f.connection, "Tp01", &value);
    for (auto _ : state) {
        if (tq_smc_read_payload(f.connection, "Tp01", &value) != ioreturn::kSuccess) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(value.bytes[0]);
    }
}
BENCHMARK(SMCPayloadReadThroughSocket);

void FullKeySweepMac145(benchmark::State& state) {
    auto& f = fixture();
    std::int64_t keys = 0;
    for (auto _ : state) {
        TQSMCValue count{};
        double n = 0;
        if (tq_smc_read(f.connection, "#KEY", &count) != ioreturn::kSuccess || !tq_smc_decode(&count, &n)) {
            state.SkipWithError("no key count");
            break;
        }
        // Each index costs a lookup and, if that succeeds, a read: 100 keys make 201 calls,
        // counting the one for "#KEY". The value starts out blank on each pass, so a failed lookup
        // still leaves a defined byte to consume.
        for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(n); ++i) {
            char key[5];
            TQSMCValue value{};
            if (tq_smc_key_at(f.connection, i, key) == ioreturn::kSuccess) tq_smc_read(f.connection, key, &value);
            benchmark::DoNotOptimize(value.bytes[0]);
        }
        keys = static_cast<std::int64_t>(n);
    }
    state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(FullKeySweepMac145)->Unit(benchmark::kMicrosecond);

} // namespace
