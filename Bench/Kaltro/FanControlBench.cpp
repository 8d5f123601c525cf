// The fan-control client's costs: the apply round trip from choosing a preset to adopting the daemon's
// reply, through the real daemon over its service socket (median and 99th percentile), and decoding
// and adopting one status reply of the "Mac14,5" profile on the main queue.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kaltro/FanControl/FanControlService.hpp"
#include "OstrelFanHelper/ClientEndpoint.hpp"
#include "OstrelFanHelper/FanService.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The main queue, run by this thread whenever work arrives.
struct MainQueue {
    // Guards pending, which the wake-up callback sets and runUntil() clears; the callback may come
    // from another thread.
    std::mutex mutex;
    std::condition_variable woken;
    bool pending = false;

    // The callback captures this, so the object must stay in place while bound, and the destructor
    // unbinds it before the mutex and condition variable go away.
    MainQueue() {
        dispatch::Queue::bindMain([this](dispatch::TimePoint) {
            std::lock_guard lock(mutex);
            pending = true;
            woken.notify_all();
        });
    }
    ~MainQueue() { dispatch::Queue::bindMain({}); }

    // Drains the main queue on the calling thread until done() holds. The condition is tested
    // first, so one that already holds returns true without draining anything. The five seconds
    // cover the whole call, not each wait; false means they ran out with no new work pending.
    template <typename Done>
    bool runUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            std::unique_lock lock(mutex);
            if (!woken.wait_until(lock, deadline, [&] { return pending; })) return false;
            // Cleared before draining, so that work arriving during the drain sets it again and
            // the next wait returns at once. Clearing it afterwards could lose that wake-up and
            // stall until the deadline.
            pending = false;
            // The lock must be released first: work run by the drain may queue more, and the
            // callback takes this same mutex.
            lock.unlock();
            dispatch::Queue::drainMain();
        }
        return true;
    }
};

FanControlEnvironment environment(const fs::path& socketFolder) {
    FanControlEnvironment env = FanControlEnvironment::standard();
    env.modernLine = true;
    env.registrationStatus = [] { return 1; };
    env.providingPowerSourceType = [] { return std::optional<std::string>("AC Power"); };
    // The folder is captured by value because the environment outlives the reference parameter.
    env.makeConnection = [socketFolder](std::function<void()> onEvent) {
        xpc::ConnectionOptions options;
        options.folder = socketFolder;
        return FanHelperConnection::connect(std::move(onEvent), options);
    };
    // Hands back a token and drops the callback, so no timer made through this environment ever
    // fires during a measurement.
    env.makeTimer = [](double, std::function<void()>) -> std::shared_ptr<void> { return std::make_shared<int>(0); };
    return env;
}

void BM_SelectToAdoptedReply(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("ostrel-client-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        // The inner block makes everything that uses the folder go away before the folder is
        // deleted. Destruction runs in reverse order: client, main queue, listener, daemon,
        // machine.
        sim::testing::SocketMachine machine("mac14-5", (folder / "machine").string());
        FanService::Environment daemonEnvironment = FanService::Environment::system();
        // Both paths are moved into the benchmark's own folder, replacing those of the system
        // environment.
        daemonEnvironment.markerPath = (folder / "owned").string();
        daemonEnvironment.updateRoot = (folder / "updates").string();
        FanService daemon(std::move(daemonEnvironment));
        xpc::Listener::Options listen;
        listen.folder = folder / "xpc";
        HelperListener listener(daemon, listen);
        // Runs on the daemon's own queue and waits for it, so this first tick is complete before
        // the daemon starts and a client connects.
        daemon.queue().sync([&] { daemon.tick(true); }); // reads the fans
        daemon.start();

        MainQueue main;
        FanControlService client(nullptr, environment(listen.folder));
        client.start();
        // Connecting and the wait for readiness happen here, ahead of the timed loop.
        if (!main.runUntil([&] { return client.ready(); })) {
            state.SkipWithError(("the daemon never became ready: " + client.status()).c_str());
            return;
        }

        std::vector<double> milliseconds;
        bool flip = false;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            // Alternates between half and quarter, starting with half, so no iteration asks for
            // the preset already chosen by the one before.
            client.select((flip = !flip) ? FanControlPreset::half : FanControlPreset::quarter, true);
            // This times the round trip only if select() marks the client busy before returning,
            // since runUntil() tests the condition before its first wait.
            if (!main.runUntil([&] { return !client.busy(); })) state.SkipWithError("no reply");
            milliseconds.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(milliseconds.begin(), milliseconds.end());
        // An empty list would make size() - 1 wrap around. With 300 sorted samples the median is
        // index 150, the upper of the middle two, and the 99th percentile is index 297, with two
        // slower samples above it.
        if (!milliseconds.empty()) {
            state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
            state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
        }
        client.shutdown();
        daemon.shutdown();
    }
    fs::remove_all(folder);
}
// The fixed count gives the percentiles the same number of samples on every run.
BENCHMARK(BM_SelectToAdoptedReply)->Unit(benchmark::kMillisecond)->Iterations(300);

// A status the daemon sends while it runs four rules on the two fans of a Mac14,5.
std::vector<std::uint8_t> typicalStatus() {
    std::vector<ControlledFan> fans;
    for (std::int64_t id = 0; id < 2; ++id) {
        ControlledFan fan;
        fan.id = id;
        fan.minimum = 1200;
        fan.maximum = 5779;
        fan.actual = 2400;
        fan.target = 2400;
        fan.mode = 1;
        fan.controlMinimum = 1200;
        fans.push_back(fan);
    }
    FanHelperStatus status(true, true, false, "Ostrel rules control the fans", fans);
    status.engine = 3;
    status.helperBuild = "1.0.0 (1)";
    // The four rules take ids from 1 to 4 in the first byte, and their two numbers rise together,
    // from 30 with 40.0 to 60 with 55.0.
    FanPolicy policy;
    policy.mode = FanPolicyMode::rules;
    for (int i = 0; i < 4; ++i)
        policy.rules.push_back(FanCurveRule{Uuid(Uuid::Bytes{static_cast<std::uint8_t>(i + 1)}), "all", 30 + 10 * i,
                                            "highestCPU", 40.0 + 5 * i, false});
    status.policy = policy;
    ThermalProtectionObservation observation;
    observation.hottestCelsius = 71.5;
    observation.hottestKey = "Tp01";
    for (const char* key : {"Tp01", "Tp05", "Tp09", "Tp0D", "Tg05", "Tg0D"}) observation.validReadings[key] = 65.0;
    observation.reason = "rules";
    status.thermalObservation = observation;
    status.reason = "rules";
    const std::string text = status.encode();
    return {text.begin(), text.end()};
}

void BM_DecodeAndAdoptStatus(benchmark::State& state) {
    // Nothing here drains the main queue, so the wake-up can be ignored. The block below ends the
    // client's life before the queue is unbound.
    dispatch::Queue::bindMain([](dispatch::TimePoint) {});
    {
        FanControlEnvironment env = environment(fs::temp_directory_path());
        // Drops every reply uncalled, so no answer from this endpoint can mix with the statuses
        // handed to receive().
        class Silent : public OstrelFanHelperProtocol {
            void status(Reply) override {}
            void apply(std::vector<std::uint8_t>, Reply) override {}
            void release(Reply) override {}
            void restoreSystem(Reply) override {}
        };
        FanControlService client(std::make_shared<Silent>(), env);
        const std::vector<std::uint8_t> reply = typicalStatus();
        for (auto _ : state) {
            // The connection id is read afresh on each pass, so the reply carries the one the
            // client holds at that moment.
            client.receive(reply, client.connectionID(), false);
            benchmark::DoNotOptimize(client.ready());
        }
        state.counters["bytes"] = static_cast<double>(reply.size());
    }
    dispatch::Queue::bindMain({});
}
BENCHMARK(BM_DecodeAndAdoptStatus)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ostrel
