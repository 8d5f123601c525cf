// Reading the daemon's registration state, as the application does every 3 s while fan control is
// not ready: one round trip to a broker in this process, over its socket, for a registration that
// waits for approval. The benchmark runs from a copy of itself inside a bundle, so that the broker
// takes the same path as for the application. Run it as root (the client only talks to a root broker).
#include "Platform/Launchd/Broker.hpp"
#include "Platform/ServiceManagement/ServiceManagement.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

const std::string plistName = "com.morvatek.ostrel.fanhelper.plist";

struct Fixture {
    fs::path folder;
    std::unique_ptr<launchd::Broker> broker;
    std::unique_ptr<dispatch::Queue> changes;
    std::unique_ptr<xpc::Listener> listener;
    std::unique_ptr<platform::LaunchdServiceManagement> management;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture made;
        char name[] = "/tmp/ostrel-launchd-bench-XXXXXX";
        made.folder = ::mkdtemp(name);
        fs::path bundle = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
        std::ofstream(made.folder / "registrations.json") << launchd::encodeTable(
            {{"com.morvatek.ostrel.fanhelper", launchd::Registration::Kind::app, plistName, bundle.string(), false}});
        fs::permissions(made.folder / "registrations.json", fs::perms(0600));
        launchd::BrokerPaths paths;
        paths.table = made.folder / "registrations.json";
        paths.jobs = made.folder / "jobs";
        paths.launchDaemons = made.folder / "none";
        made.broker = std::make_unique<launchd::Broker>(paths, std::make_unique<launchd::FakeAuthority>());
        made.broker->start();
        made.changes = std::make_unique<dispatch::Queue>("Bench.Launchd");
        xpc::ListenerOptions options;
        options.folder = made.folder / "sockets";
        made.listener = launchd::serve(*made.broker, *made.changes, options);
        made.management = std::make_unique<platform::LaunchdServiceManagement>(options.folder.string());
        return made;
    }();
    return f;
}

void BM_ReadRegistrationStatus(benchmark::State& state) {
    auto& management = *fixture().management;
    int status = management.daemonStatus(plistName);
    if (status != 2) state.SkipWithError("the broker did not report a waiting registration (run as root)");
    for (auto _ : state) benchmark::DoNotOptimize(management.daemonStatus(plistName));
}
BENCHMARK(BM_ReadRegistrationStatus);

} // namespace

// Re-runs itself from a bundle's main executable, next to the daemon's property list.
int main(int argc, char** argv) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    if (self.parent_path().parent_path().parent_path().extension() != ".app") {
        char name[] = "/tmp/ostrel-bench-app-XXXXXX";
        const fs::path root = ::mkdtemp(name);
        const fs::path bundle = root / "Bench.app";
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(bundle / "Contents/Library/LaunchDaemons");
        std::ofstream(bundle / "Contents/Library/LaunchDaemons" / plistName) << "<plist/>";
        fs::copy_file(self, bundle / "Contents/MacOS/Bench");
        pid_t child = ::fork();
        if (child == 0) {
            ::execv((bundle / "Contents/MacOS/Bench").c_str(), argv);
            ::_exit(127);
        }
        int status = 1;
        ::waitpid(child, &status, 0);
        fs::remove_all(root);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(fixture().folder, ignored);
    return 0;
}
