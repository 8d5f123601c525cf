// The daemon's cost at rest on the "Mac14,5" profile, for the run script's rules policy, a fixed 50 %
// and a rule on the "highest" source (which adds the battery and the internal SSD): the SMC calls of
// one control tick by command, the storage requests of a tick, the daemon's CPU time per tick, and
// its CPU time per second while its own timer ticks for OSTREL_BENCH_SECONDS (2 s by default, so that
// CTest's run stays short; the figures are taken over 60 s). The simulated Mac serves a socket from its own thread, so
// only the daemon's work counts. BM_DaemonSeconds takes the whole daemon (control loop, listener,
// judgement of each message's sender) with the rules policy, alone and with a client that asks for
// the status every second as the application does; there the simulated Mac is a process of its own,
// so the bench process's CPU time, less the client's thread, is the daemon's.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "BenchDaemon.hpp"
#include "OstrelFanHelper/ClientEndpoint.hpp"
#include "OstrelFanHelper/FanService.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Platform/XPC/Frame.hpp"
#include "Platform/XPC/Requirement.hpp"
#include "ShapedPeer.hpp"

extern char** environ;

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

double processCPUMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + time.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The simulated Mac as a process of its own, installed as this process's machine.
class MachineProcess {
public:
    explicit MachineProcess(const fs::path& socket) {
        std::string program = OSTREL_MACHINE_PROGRAM;
        std::string path = socket.string();
        char socketFlag[] = "--socket";
        char profileFlag[] = "--profile";
        char profile[] = "mac14-5";
        char* argv[] = {program.data(), socketFlag, path.data(), profileFlag, profile, nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && !fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        machine::installLink(machine::socketLink(path));
    }
    ~MachineProcess() {
        machine::installLink(nullptr);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// A client on a plain socket that asks for the status every second, as the application's poll does,
// and keeps its own thread's CPU time apart.
class StatusPoller {
public:
    explicit StatusPoller(const fs::path& socket) : thread_([this, socket] { run(socket); }) {}
    ~StatusPoller() {
        stop_ = true;
        thread_.join();
    }
    double cpuMilliseconds() const { return cpuMicroseconds_.load() / 1e3; }
    int answered() const { return answered_.load(); }

private:
    void run(const fs::path& socket) {
        const double start = threadCPUMicroseconds();
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            xpc::frame::answerGreeting(fd, std::chrono::seconds(30))) {
            const xpc::Data body =
                xpc::encode(xpc::Object(xpc::Dictionary{{"selector", xpc::Object(std::string("statusWithReply:"))}}));
            xpc::frame::Reader reader;
            for (std::uint64_t id = 1; !stop_; ++id) {
                const xpc::Data request = xpc::frame::make(xpc::frame::request, id, body);
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                    break;
                xpc::frame::Frame reply;
                std::uint8_t buffer[16 * 1024];
                while (reader.next(reply) != xpc::frame::Reader::Status::frame) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0) break;
                    reader.append(buffer, static_cast<std::size_t>(got));
                }
                if (reply.kind == xpc::frame::reply && reply.id == id) ++answered_;
                cpuMicroseconds_ = threadCPUMicroseconds() - start;
                for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ::close(fd);
        cpuMicroseconds_ = threadCPUMicroseconds() - start;
    }

    std::atomic<bool> stop_{false};
    std::atomic<double> cpuMicroseconds_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// The whole daemon with the rules policy for the chosen time: alone (0) or with one polling client
// (1), judged as a running program shaped like the application and signed as it.
void BM_DaemonSeconds(benchmark::State& state) {
    const long seconds = restingSeconds();
    const fs::path folder = fs::temp_directory_path() / ("ostrel-bench-daemon-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "xpc");
    MachineProcess machine(folder / "machine");
    if (!machine.running()) state.SkipWithError("no simulated Mac");
    const bench::ShapedPeers peers;
    const std::string requirement = FanControlIdentity::clientRequirement();
    const codesigning::TrustStore store(peers.store());
    const pid_t application = peers.start();
    if (application <= 0) state.SkipWithError("no application-shaped peer");
    for (auto _ : state) {
        FanService::Environment environment = FanService::Environment::system();
        environment.markerPath = (folder / "owned").string();
        environment.updateRoot = (folder / "updates").string();
        FanService service(std::move(environment));
        xpc::Listener::Options listen;
        listen.folder = folder / "xpc";
        // Every judgement is the real one, of the application-shaped program standing in for the client.
        listen.peerCheck = [&](const xpc::PeerCredentials&) {
            return xpc::meetsRequirement(application, requirement, store);
        };
        HelperListener listener(service, listen);
        service.queue().sync([&] { service.setPolicy(policyOf(rulesKind)); });
        service.start();
        std::unique_ptr<StatusPoller> poller;
        if (state.range(0) > 0)
            poller = std::make_unique<StatusPoller>(listen.folder / std::string(FanControlIdentity::helper));
        std::this_thread::sleep_for(std::chrono::seconds(2)); // start-up, ramp, first judgement
        const double start = processCPUMilliseconds();
        const double clientStart = poller ? poller->cpuMilliseconds() : 0;
        const int answeredStart = poller ? poller->answered() : 0;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double client = poller ? poller->cpuMilliseconds() - clientStart : 0;
        state.counters["cpu_ms_per_s"] = (processCPUMilliseconds() - start - client) / static_cast<double>(seconds);
        if (poller) state.counters["polls"] = poller->answered() - answeredStart;
        poller.reset();
        service.queue().sync([&] {
            service.setPolicy(FanPolicy::system);
            service.tick(true);
        });
    }
    bench::ShapedPeers::stop(application);
    fs::remove_all(folder);
    state.SetLabel(state.range(0) > 0 ? "rules, polling client" : "rules, alone");
}
BENCHMARK(BM_DaemonSeconds)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace ostrel
