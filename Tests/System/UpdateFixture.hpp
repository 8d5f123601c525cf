#pragma once

// The fixture of the updater's end-to-end runs. Each test is its own process in a private mount
// namespace (PrivateNamespace.hpp) with the account "ostreltest" (501), the build's launchctl,
// spctl, codesign and opener at their fixed paths, its own simulated Mac, the launchd stand-in with
// the daemon's job bootstrapped from the installed bundle, build 90 installed in
// /Applications/Ostrel.app and an unpacked update to build 91 in /tmp/update/Ostrel.app, both signed
// with the test's own keys. The fake application runs as 501; a sampler watches the fans and the
// daemon's process every 50 ms.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Simulator/Testing/MachineTesting.hpp"
#include "Tests/Support/BundleAssembly.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/LaunchdStandIn.hpp"
#include "Tests/Support/PrivateNamespace.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

const fs::path installedApp(FixedPaths::installedApp);
const fs::path updateSource = "/tmp/update/Ostrel.app";
const fs::path updateRoot(FixedPaths::updateRoot);
const std::string daemonLabel(FanControlIdentity::helper);
constexpr uid_t testUser = 501;

std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Outcome {
    int exit = -1;
    std::string out, err;
};

// Runs a program to its end; `as` other than root drops to that user and group first.
Outcome runProgram(std::vector<std::string> arguments, uid_t as = 0) {
    static int serial = 0;
    const std::string out = "/tmp/run-" + std::to_string(++serial) + ".out", err = out + ".err";
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (as != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as) != 0 || ::setuid(as) != 0)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out), slurp(err)};
}

using testing::eventually;

std::optional<Json> record(const fs::path& path) {
    try {
        return json::parse(slurp(path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The raw monotonic clock of the updater's trace, and the wall clock of its records, in seconds.
inline double clockRaw() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}
inline double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One 50-ms look at the Mac and the daemon.
struct Sample {
    double at = 0; // seconds since the sampler started
    bool forcedBelowMax = false;
    char daemonState = '-'; // /proc state letter of the job's process; '-' when none runs
};

class UpdateSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the updater and the daemon run as root";
        std::string error = testing::enterPrivateNamespace({OSTREL_SOURCE_TREE, OSTREL_BUILD_TREE});
        ASSERT_TRUE(error.empty()) << error;
        error = testing::addAccount("ostreltest", testUser);
        ASSERT_TRUE(error.empty()) << error;
        error = testing::placeTools(tools());
        ASSERT_TRUE(error.empty()) << error;
        fs::create_directories("/tmp/fake-app");
        fs::permissions("/tmp/fake-app", fs::perms::all);
        trust();
        machine_ = std::make_unique<sim::testing::SocketMachine>(profile(), machine::kSocketPath);
        error = standIn_.start();
        ASSERT_TRUE(error.empty()) << error;
        makeBundles();
        ASSERT_NO_FATAL_FAILURE(bootstrapDaemon());
        sampler_ = std::thread([this] { sample(); });
    }

    void TearDown() override {
        sampling_ = false;
        if (sampler_.joinable()) sampler_.join();
        for (pid_t app : apps_) ::kill(app, SIGKILL);
        // The applications the updater opened again outlive the namespace unless ended here.
        std::error_code ignored;
        if (fs::is_directory("/tmp/fake-app", ignored))
            for (const auto& [pid, ignoredRecord] : applicationRecords()) ::kill(pid, SIGKILL);
        standIn_.stop();
        machine_.reset();
    }

    // The programs at the Mac's paths; a test may replace one with a spy.
    virtual std::map<fs::path, fs::path> tools() const {
        return {{std::string(FixedPaths::launchctlTool), OSTREL_LAUNCHCTL},
                {std::string(FixedPaths::spctlTool), OSTREL_SPCTL},
                {std::string(FixedPaths::codesignTool), OSTREL_CODESIGN},
                {std::string(FixedPaths::openTool), OSTREL_OPEN}};
    }
    // The same tools, with launchctl behind a wrapper that logs every command line to
    // /tmp/launchctl.log.
    std::map<fs::path, fs::path> toolsLoggingLaunchctl() const {
        auto tools = UpdateSystem::tools();
        std::ofstream("/tmp/logging-launchctl") << "#!/bin/sh\n"
                                                   "echo \"$*\" >> /tmp/launchctl.log\n"
                                                   "exec " OSTREL_LAUNCHCTL " \"$@\"\n";
        tools[std::string(FixedPaths::launchctlTool)] = "/tmp/logging-launchctl";
        return tools;
    }
    virtual std::string profile() const { return "mac14-5"; }
    virtual std::string updaterProgram() const { return OSTREL_UPDATER; }
    // More contents for both bundles, for runs that need a bundle of realistic size.
    virtual void shapeBundles(bundle::BundleContents& /*old*/, bundle::BundleContents& /*next*/) const {}
    // The daemon of the update's build 91.
    virtual std::string newDaemonProgram() const { return OSTREL_DAEMON_91; }

    void trust() {
        codesigning::trustMaker(codesigning::TrustStore::defaultLocation, FanControlIdentity::team, maker_);
        codesigning::trustNotary(codesigning::TrustStore::defaultLocation, notary_);
    }

    // Build 90 installed, build 91 unpacked: the update changes a file, drops one and adds one.
    void makeBundles() {
        bundle::BundleContents old;
        old.version = "2.2";
        old.build = "90";
        old.kaltro = OSTREL_FAKE_APP;
        old.helper = OSTREL_DAEMON_90;
        old.updater = updaterProgram();
        old.login = "/bin/true";
        old.extraFiles = {{"Contents/Resources/kept.txt", "kept"},
                          {"Contents/Resources/dropped.txt", "old"},
                          {"Contents/Resources/changed.txt", "before"}};
        bundle::BundleContents next = old;
        next.version = "2.3";
        next.build = "91";
        next.helper = newDaemonProgram();
        next.extraFiles = {{"Contents/Resources/kept.txt", "kept"},
                           {"Contents/Resources/added.txt", "new"},
                           {"Contents/Resources/changed.txt", "after"}};
        shapeBundles(old, next);
        bundle::assemble(installedApp, old, maker_, notary_);
        fs::create_directories(updateSource.parent_path());
        bundle::assemble(updateSource, next, maker_, notary_);
        shapeUpdate();
        build90_ = UpdateTree::hashes(installedApp);
        build91_ = UpdateTree::hashes(updateSource);
    }

    // Changes the unpacked update after it was assembled; whatever it changes is signed again.
    virtual void shapeUpdate() {}
    void resignUpdate() {
        codesigning::signBundle(updateSource, FanControlIdentity::app, FanControlIdentity::team, maker_);
        codesigning::notarize(updateSource, notary_);
    }
    // Puts `program` in the unpacked update as its daemon, signed as the daemon it replaces.
    void replaceUpdateDaemon(const fs::path& program) {
        const fs::path daemon = updateSource / "Contents/MacOS/OstrelFanHelper";
        const auto requirement = codesigning::Requirement::parse(
            FanControlIdentity::requirement(std::string(FanControlIdentity::helper), false));
        ASSERT_TRUE(requirement);
        const std::string embedded = codesigning::validateStatic(daemon, *requirement).information.infoPlist;
        fs::copy_file(program, daemon, fs::copy_options::overwrite_existing);
        codesigning::signProgram(daemon, FanControlIdentity::helper, FanControlIdentity::team, embedded, maker_);
        resignUpdate();
    }

    virtual void bootstrapDaemon() {
        const fs::path plist = installedApp / "Contents/Library/LaunchDaemons" / std::string(FanControlIdentity::plist);
        auto run = standIn_.launchctl({"bootstrap", "system", plist.string()});
        ASSERT_EQ(run.exit, 0) << run.output;
        ASSERT_TRUE(eventually([&] { return daemonPid() > 0; }));
    }

    // The application as the user runs it: detached, so that not the test but the system reaps it
    // (a zombie of the application would count as an application still running).
    pid_t startApplication() {
        const std::string program = (installedApp / "Contents/MacOS/Kaltro").string();
        return detachedAsUser([&program] {
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execv(argv[0], argv);
        });
    }
    pid_t detachedAsUser(const std::function<void()>& exec) {
        int report[2];
        if (::pipe(report) != 0) return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                ::close(report[0]);
                ::close(report[1]);
                ::setgroups(0, nullptr);
                if (::setgid(testUser) == 0 && ::setuid(testUser) == 0) exec();
                ::_exit(127);
            }
            ::write(report[1], &grandchild, sizeof grandchild) == sizeof grandchild ? ::_exit(0) : ::_exit(1);
        }
        ::close(report[1]);
        pid_t pid = -1;
        if (::read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
        ::close(report[0]);
        ::waitpid(child, nullptr, 0);
        if (pid > 0) apps_.push_back(pid);
        eventually([&] { return fs::exists("/tmp/fake-app/" + std::to_string(pid) + ".json"); });
        return pid;
    }
    static bool running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && processState(pid) != 'Z'; }

    // The records of every application started since, the test's own start included.
    std::map<pid_t, Json> applicationRecords() const {
        std::map<pid_t, Json> found;
        for (const auto& entry : fs::directory_iterator("/tmp/fake-app"))
            if (entry.path().extension() == ".json")
                if (auto r = record(entry.path())) found[std::stoi(entry.path().stem().string())] = *r;
        return found;
    }

    Outcome install(pid_t gui, const std::string& build = "91", const fs::path& updater = {}) {
        const fs::path program = updater.empty() ? installedApp / "Contents/MacOS/OstrelUpdater" : updater;
        return runProgram(
            {program.string(), "--install", updateSource.string(), build, std::to_string(gui), std::to_string(testUser)});
    }

    // The daemon's job and the program it runs: the modern registration, or the older helper.
    virtual std::string daemonJob() const { return daemonLabel; }
    virtual fs::path daemonProgram() const { return installedApp / "Contents/MacOS/OstrelFanHelper"; }

    pid_t daemonPid() const {
        const std::string text = slurp(testing::LaunchdStandIn::jobFolder(daemonJob()) / "supervise/pid");
        try {
            const pid_t pid = std::stoi(text);
            return pid > 0 && ::kill(pid, 0) == 0 ? pid : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }
    static char processState(pid_t pid) {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '-' : stat[close + 2];
    }

    bool forcedBelowMax() {
        return machine_->service().withMachine([](sim::SimulatedMac& m) {
            for (std::size_t i = 0; i < m.fanCount(); ++i)
                if (m.fan(i).mode == 1 && m.fan(i).target < m.profile().fans[i].maximum) return true;
            return false;
        });
    }

    void sample() {
        const auto start = std::chrono::steady_clock::now();
        while (sampling_) {
            Sample s;
            s.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            s.forcedBelowMax = forcedBelowMax();
            const pid_t pid = daemonPid();
            s.daemonState = pid > 0 ? processState(pid) : '-';
            {
                std::lock_guard lock(samplesLock_);
                samples_.push_back(s);
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // Samples in which a fan was forced below its maximum while the daemon was stopped or gone.
    std::size_t uncoveredSamples() {
        std::lock_guard lock(samplesLock_);
        return static_cast<std::size_t>(std::count_if(samples_.begin(), samples_.end(), [](const Sample& s) {
            return s.forcedBelowMax && (s.daemonState == '-' || s.daemonState == 'T');
        }));
    }

    // The longest unbroken stretch of uncovered samples, in seconds. Pausing the daemon comes just
    // before the first hold of Max, so one sample may fall between the two; a fan left uncovered
    // shows as a stretch.
    double longestUncovered() {
        std::lock_guard lock(samplesLock_);
        double longest = 0;
        std::optional<double> start;
        for (const Sample& s : samples_) {
            if (s.forcedBelowMax && (s.daemonState == '-' || s.daemonState == 'T')) {
                if (!start) start = s.at;
                longest = std::max(longest, s.at - *start + 0.05);
            } else {
                start.reset();
            }
        }
        return longest;
    }

    // The uncovered samples with the time and the daemon's state, for a failure's message.
    std::string uncoveredReport() {
        std::lock_guard lock(samplesLock_);
        std::ostringstream text;
        for (const Sample& s : samples_)
            if (s.forcedBelowMax && (s.daemonState == '-' || s.daemonState == 'T'))
                text << "uncovered at " << s.at << " s, daemon " << s.daemonState << "\n";
        return text.str();
    }

    // What every scenario must leave: one build or the other, exactly, and the result naming it; no
    // leftovers; not busy; the daemon running that build; no fan forced below its maximum with the
    // daemon stopped or gone. Returns the build the result names ("90" or "91").
    std::string checkAfter() {
        std::string build;
        const auto result = record(updateRoot / FixedPaths::updateLastResultFile);
        const DigestMap now = UpdateTree::hashes(installedApp);
        if (result && result->value("status", "") == "installed") {
            build = "91";
            EXPECT_EQ(now, build91_) << "the result says installed";
        } else {
            build = "90";
            EXPECT_EQ(now, build90_) << "the result says " << (result ? result->dump() : "nothing");
        }
        for (const auto& entry : fs::recursive_directory_iterator("/Applications")) {
            EXPECT_EQ(entry.path().filename().string().find(".ostrel-update-"), std::string::npos) << entry.path();
        }
        if (auto status = record(updateRoot / FixedPaths::updateStatusFile)) {
            EXPECT_EQ(status->value("updating", true), false) << status->dump();
        }

        pid_t pid = -1;
        EXPECT_TRUE(eventually([&] { return (pid = daemonPid()) > 0 && processState(pid) != 'T'; }))
            << "the daemon's job runs, not stopped";
        if (pid > 0) {
            const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
            EXPECT_EQ(exe, daemonProgram().string()) << "deleted: an old build";
        }
        EXPECT_FALSE(forcedBelowMax() && (daemonPid() <= 0 || processState(daemonPid()) == 'T'))
            << "a fan left forced below its maximum with nobody controlling it";
        return build;
    }

    // Every record the stages hold, for a failure's message.
    static std::string stageRecords() {
        std::string text;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(updateRoot, ignored))
            if (entry.path().extension() == ".json" && entry.is_regular_file())
                text += entry.path().string() + ": " + slurp(entry.path()) + "\n";
        return text;
    }

    // The process id that the stage's "processes.json" records for "installer" or "guardian"; -1 when none.
    static pid_t ownerPid(const fs::path& stage, const char* owner) {
        const auto owners = record(stage / "processes.json");
        if (!owners || !owners->contains(owner) || !(*owners)[owner].is_object()) return -1;
        return (*owners)[owner].value("pid", -1);
    }
    // Whether a process runs the stage's copy of the updater: the guardian.
    static bool guardianRunning(const fs::path& stage) {
        const std::string copy = (stage / "OstrelUpdater").string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ignored;
            const auto exe = fs::read_symlink(entry.path() / "exe", ignored);
            if (!ignored && exe.string() == copy) return true;
        }
        return false;
    }

    // Cancelled before "applying": the result says so with the message, nothing of the application
    // changed, the daemon runs 90 again and nothing is left busy.
    void expectCancelled(const std::string& message) {
        const Json result = lastResult();
        EXPECT_EQ(result.value("status", ""), "cancelled") << result.dump();
        EXPECT_EQ(result.value("message", ""), message);
        EXPECT_EQ(checkAfter(), "90");
    }

    Json lastResult() { return record(updateRoot / FixedPaths::updateLastResultFile).value_or(Json::object()); }

    // For the crash-point updater: "kill LABEL", "fail LABEL", "kill-guardian LABEL" or "trace FILE".
    static void crashAt(const std::string& order) {
        std::ofstream("/etc/ostrel/updater-crash-point") << order << "\n";
        ::chmod("/etc/ostrel/updater-crash-point", 0644);
    }

    // The stage "active.json" names; empty before there is one.
    static fs::path activeStage() {
        auto active = record(updateRoot / FixedPaths::updateActiveFile);
        return active && active->contains("stage") && (*active)["stage"].is_string()
                   ? fs::path((*active)["stage"].get<std::string>())
                   : fs::path();
    }

    // Every temperature the cooling code reads, held at `celsius`.
    void pinHeat(double celsius) {
        machine_->service().withMachine([celsius](sim::SimulatedMac& m) {
            m.pinTemperature("node:cpu", celsius);
            m.pinTemperature("node:gpu", celsius);
        });
    }

    // Whether every fan is forced to its maximum.
    bool allFansForcedToMax() {
        return machine_->service().withMachine([](sim::SimulatedMac& m) {
            for (std::size_t i = 0; i < m.fanCount(); ++i)
                if (m.fan(i).mode != 1 || m.fan(i).target < m.profile().fans[i].maximum) return false;
            return m.fanCount() > 0;
        });
    }

    codesigning::SigningKey maker_ = codesigning::SigningKey::generate();
    codesigning::SigningKey notary_ = codesigning::SigningKey::generate();
    std::unique_ptr<sim::testing::SocketMachine> machine_;
    testing::LaunchdStandIn standIn_{OSTREL_BROKER, OSTREL_LAUNCHCTL};
    DigestMap build90_, build91_;
    std::vector<pid_t> apps_;
    std::thread sampler_;
    std::atomic<bool> sampling_{true};
    std::mutex samplesLock_;
    std::vector<Sample> samples_;
};

} // namespace
} // namespace ostrel
