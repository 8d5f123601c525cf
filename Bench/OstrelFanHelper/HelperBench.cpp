// The daemon's costs on the "Mac14,5" profile with a rules policy: CPU time of one control tick, the
// apply round trip from a client's send to its reply (median and 99th percentile), the resident
// memory of a process that holds the service and its listener, the lateness of the control timer
// (from due to run) and the resident memory while clients flood the service with requests whose
// replies they never read, beside the same figures idle, the cost of judging a new peer's
// running image, and what a new connection costs up to its first reply. The simulated Mac runs on its own thread behind a
// socket, so the tick's CPU time is the daemon's own work.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchDaemon.hpp"
#include "OstrelFanHelper/ClientEndpoint.hpp"
#include "OstrelFanHelper/FanService.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "Platform/XPC/Frame.hpp"
#include "Platform/XPC/Requirement.hpp"
#include "ShapedPeer.hpp"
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
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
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

// Clients that send bursts of status requests and never read a reply, reconnecting when cut off.
class Flood {
public:
    Flood(const fs::path& socket, int connections) {
        for (int i = 0; i < connections; ++i) threads_.emplace_back([this, socket] { run(socket); });
    }
    ~Flood() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

private:
    void run(const fs::path& socket) {
        xpc::Data burst;
        for (std::uint64_t id = 1; id <= 64; ++id) {
            xpc::Data one = xpc::frame::make(xpc::frame::request, id,
                                             xpc::encode(xpc::Object(xpc::Dictionary{
                                                 {"selector", xpc::Object(std::string("statusWithReply:"))}})));
            burst.insert(burst.end(), one.begin(), one.end());
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.string().copy(address.sun_path, socket.string().size());
        int fd = -1;
        while (!stop_) {
            if (fd < 0) {
                // Served like any client: the greeting is answered before the first burst.
                fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                    !xpc::frame::answerGreeting(fd, std::chrono::seconds(2)) ||
                    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0 && ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                ::close(fd);
                fd = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0) ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A timer on the service's queue with the control timer's interval and leeway records how late each
// fire runs, while the real control loop ticks beside it; argument: flooding connections (0: idle).
void BM_TickLatenessUnderFlood(benchmark::State& state) {
    Daemon daemon;
    FanService& service = *daemon.service;
    xpc::Listener::Options listen;
    listen.folder = daemon.folder / "xpc";
    HelperListener listener(service, listen);
    service.queue().sync([&] { service.setPolicy(FanPolicy::fixed(40, 1)); });
    service.start();
    std::vector<double> lateness;
    double peakKilobytes = residentKilobytes();
    for (auto _ : state) {
        std::unique_ptr<Flood> flood;
        if (state.range(0) > 0)
            flood = std::make_unique<Flood>(listen.folder / std::string(FanControlIdentity::helper),
                                            static_cast<int>(state.range(0)));
        const auto interval = std::chrono::seconds(1);
        const auto first = std::chrono::steady_clock::now() + interval;
        std::atomic<int> fired{0};
        std::mutex mutex;
        dispatch::Timer probe(service.queue(), interval, interval, std::chrono::milliseconds(100), [&] {
            auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex);
            lateness.push_back(
                std::chrono::duration<double, std::milli>(now - (first + interval * fired.load())).count());
            ++fired;
        });
        probe.resume();
        while (fired < 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peakKilobytes = std::max(peakKilobytes, residentKilobytes());
        }
        probe.cancel();
    }
    std::sort(lateness.begin(), lateness.end());
    state.counters["late_median_ms"] = lateness[lateness.size() / 2];
    state.counters["late_max_ms"] = lateness.back();
    state.counters["rss_peak_kB"] = peakKilobytes;
    service.queue().sync([&] {
        service.setPolicy(FanPolicy::system);
        service.tick(true);
    });
}
BENCHMARK(BM_TickLatenessUnderFlood)->Arg(0)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

// A running program signed as the application, with a trust store of its maker and the notary.
struct SignedPeer {
    fs::path folder = fs::temp_directory_path() / ("ostrel-judge-" + std::to_string(::getpid()));
    pid_t pid = 0;
    const std::string requirement = FanControlIdentity::clientRequirement();
    std::optional<codesigning::TrustStore> store;

    SignedPeer() {
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto maker = codesigning::SigningKey::generate();
        codesigning::trustMaker(folder / "trust", FanControlIdentity::team, maker);
        codesigning::trustNotary(folder / "trust", codesigning::SigningKey::generate());
        fs::copy_file("/bin/sleep", folder / "peer");
        codesigning::signProgram(folder / "peer", FanControlIdentity::app, FanControlIdentity::team, "", maker);
        std::string program = (folder / "peer").string();
        char seconds[] = "600";
        char* argv[] = {program.data(), seconds, nullptr};
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, nullptr) != 0) pid = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        store.emplace(folder / "trust");
    }
    ~SignedPeer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(folder);
    }
    bool judge() const { return pid > 0 && xpc::meetsRequirement(pid, requirement, *store); }
};

// What judging a new peer costs: the running image of a fresh process that maps the application's
// libraries, against the client requirement, with a trust store of the maker and the notary.
void BM_JudgeNewPeer(benchmark::State& state) {
    const bench::ShapedPeers peers;
    const std::string requirement = FanControlIdentity::clientRequirement();
    const codesigning::TrustStore store(peers.store());
    for (auto _ : state) {
        state.PauseTiming();
        pid_t peer = peers.start();
        state.ResumeTiming();
        bool passed = peer > 0 && xpc::meetsRequirement(peer, requirement, store);
        state.PauseTiming();
        bench::ShapedPeers::stop(peer);
        state.ResumeTiming();
        if (!passed) state.SkipWithError("refused");
    }
}
BENCHMARK(BM_JudgeNewPeer)->Iterations(40)->Unit(benchmark::kMicrosecond);

// What a new client costs from its side: connecting, the daemon's judgement of it, the opening
// exchange, and its first status request answered (judged again as its sender). Every judgement is
// the real one, made on a signed program standing in for the client. Both ends run in this process,
// so its CPU time is the whole cost of both; the wall time adds every hand-over between threads.
void BM_NewConnection(benchmark::State& state) {
    Daemon daemon;
    SignedPeer peer;
    if (peer.pid <= 0) state.SkipWithError("no peer");
    xpc::Listener::Options listen;
    listen.folder = daemon.folder / "xpc";
    listen.peerCheck = [&peer](const xpc::PeerCredentials&) { return peer.judge(); };
    HelperListener listener(*daemon.service, listen);
    xpc::ConnectionOptions connect;
    connect.folder = listen.folder;
    for (auto _ : state) {
        xpc::ServiceConnection client(std::string(FanControlIdentity::helper), nullptr, connect);
        if (!client.callSync("statusWithReply:", std::nullopt, std::chrono::seconds(5))) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_NewConnection)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ostrel
