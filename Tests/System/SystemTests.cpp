// End-to-end runs of the real daemon: each test is its own process (CTest runs them one by one or in
// parallel) that enters a private mount namespace with fresh tmpfs over /var/run, /Library,
// /Applications, /tmp and the trust store's folder, serves its own simulated Mac on the fixed socket,
// starts OstrelFanHelper as root and talks to it through a client signed as the application.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "FanControlCore/FanEngine.hpp"
#include "FanControlCore/FanHelperStatus.hpp"
#include "FanControlCore/FanPolicy.hpp"
#include "FanControlCore/FixedPaths.hpp"
#include "OstrelUpdateCore/ProtectedFile.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Simulator/Testing/MachineTesting.hpp"
#include "Tests/Support/PrivateNamespace.hpp"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

const fs::path clients = "/tmp/clients";
const std::string markerPath(FixedPaths::recoveryMarker);
const std::string legacyName(FanControlIdentity::legacyHelper);

struct ClientRun {
    int exit = -1;
    std::string output;
};

// Starts a program with its own argv[0]; its standard output (and error, when asked) go to files.
pid_t spawn(const std::string& path, std::vector<std::string> arguments, const std::string& output = "/dev/null",
            const std::string& errors = "/dev/null", std::function<void()> child = nullptr) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (child) child();
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class System : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
        enterNamespace();
        makeClients();
    }

    void TearDown() override {
        stopHelper(SIGKILL);
        machine_.reset();
    }

    // Everything the test changes on the fixed paths stays in its own mount namespace.
    static void enterNamespace() {
        std::string error = testing::enterPrivateNamespace({OSTREL_SOURCE_TREE, OSTREL_BUILD_TREE});
        ASSERT_TRUE(error.empty()) << error;
    }

    // The test's own maker key, trusted for the application's team; three copies of the client.
    static void makeClients() {
        fs::create_directories(clients);
        auto maker = codesigning::SigningKey::generate();
        codesigning::trustMaker("/etc/ostrel/trust", FanControlIdentity::team, maker);
        for (const char* name : {"app", "other", "unsigned"}) {
            fs::copy_file(OSTREL_TEST_CLIENT, clients / name);
        }
        codesigning::signProgram(clients / "app", FanControlIdentity::app, FanControlIdentity::team, "", maker);
        codesigning::signProgram(clients / "other", "com.example.other", FanControlIdentity::team, "", maker);
        guardianKey_ = std::make_unique<codesigning::SigningKey>(maker);
    }

    void startMachine(const std::string& profile = "mac14-5") {
        machine_ = std::make_unique<sim::testing::SocketMachine>(profile, machine::kSocketPath);
    }
    // A profile file of the test's own: the named one with `change` applied to its JSON.
    std::string profileWith(const std::function<void(Json&)>& change) {
        Json profile = json::parse(readFile(std::string(OSTREL_PROFILES) + "/mac14-5.json"));
        change(profile);
        writeFile("/tmp/profile.json", profile.dump());
        return "/tmp/profile.json";
    }

    void startHelper(const std::string& name = "OstrelFanHelper") {
        helper_ = spawn(OSTREL_HELPER, {"/Library/PrivilegedHelperTools/" + name}, "/tmp/helper.out", "/tmp/helper.err");
        ASSERT_GT(helper_, 0);
    }
    int stopHelper(int signal) {
        if (helper_ <= 0) return -1;
        ::kill(helper_, signal);
        int exit = waitExit(helper_);
        helper_ = -1;
        return exit;
    }

    ClientRun client(std::vector<std::string> arguments, const std::string& as = "app") {
        arguments.insert(arguments.begin(), (clients / as).string());
        pid_t pid = spawn((clients / as).string(), arguments, "/tmp/client.out");
        ClientRun run;
        run.exit = waitExit(pid);
        run.output = readFile("/tmp/client.out");
        return run;
    }
    std::optional<FanHelperStatus> request(std::vector<std::string> arguments) {
        ClientRun run = client(std::move(arguments));
        if (run.exit != 0) return std::nullopt;
        try {
            return FanHelperStatus::decode(run.output);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::optional<FanHelperStatus> status() { return request({"status"}); }
    // The status for an expectation: a daemon that does not answer fails it instead of crashing the test.
    FanHelperStatus now() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (std::optional<FanHelperStatus> found = status()) return *found;
        }
        return FanHelperStatus(false, false, false, "the daemon did not answer", {});
    }
    std::optional<FanHelperStatus> apply(const FanPolicy& policy) {
        writeFile("/tmp/body.json", FanPolicyRequest(policy).encode());
        return request({"apply", "/tmp/body.json"});
    }
    // A simulated Mac and the daemon on it, answering.
    bool serving(const std::string& profile = "mac14-5") {
        startMachine(profile);
        startHelper();
        return awaitService().has_value();
    }
    // The daemon answers once it serves; everything before is start-up.
    std::optional<FanHelperStatus> awaitService() {
        std::optional<FanHelperStatus> found;
        eventually([&] { return (found = status()).has_value(); }, 10s);
        return found;
    }

    bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return condition();
    }

    template <typename F>
    auto mac(F&& f) {
        return machine_->service().withMachine(std::forward<F>(f));
    }
    sim::FanView fan(std::size_t index) {
        return mac([&](sim::SimulatedMac& m) { return m.fan(index); });
    }
    bool allFans(const std::function<bool(const sim::FanView&)>& test) {
        return mac([&](sim::SimulatedMac& m) {
            for (std::size_t i = 0; i < m.fanCount(); ++i) {
                if (!test(m.fan(i))) return false;
            }
            return true;
        });
    }
    void pin(const std::string& name, std::optional<double> celsius) {
        mac([&](sim::SimulatedMac& m) { return m.pinTemperature(name, celsius); });
    }
    bool markerExists() const { return fs::exists(fs::symlink_status(markerPath)); }

    std::unique_ptr<sim::testing::SocketMachine> machine_;
    pid_t helper_ = -1;
    static inline std::unique_ptr<codesigning::SigningKey> guardianKey_;
};

const auto manual = [](const sim::FanView& fan) { return fan.mode == 1; };
const auto automatic = [](const sim::FanView& fan) { return fan.mode == 0; };

TEST_F(System, FixedShareRampsTheFansUnderTheMarker) {
    ASSERT_TRUE(serving());
    auto applied = apply(FanPolicy::fixed(50, 1));
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->commandError);
    EXPECT_TRUE(markerExists());
    const double target = FanEngine::rpm(50, applied->fans.at(0));
    EXPECT_TRUE(eventually([&] {
        return allFans([&](const sim::FanView& f) { return f.mode == 1 && std::fabs(f.actual - target) < 30; });
    }));
    FanHelperStatus s = now();
    EXPECT_TRUE(s.controlling);
    EXPECT_EQ(s.message, "Ostrel controls fans");
    EXPECT_EQ(s.helperBuild, "206");
    EXPECT_EQ(fs::status(markerPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(System, ClientsNotSignedAsTheApplicationAreRefused) {
    ASSERT_TRUE(serving());
    EXPECT_EQ(client({"status"}, "unsigned").exit, 3);
    EXPECT_EQ(client({"status"}, "other").exit, 3);
    EXPECT_EQ(client({"status"}, "app").exit, 0);
}

TEST_F(System, RulesFollowTheTemperatureWithHysteresis) {
    ASSERT_TRUE(serving());
    FanCurveRule rule;
    rule.id = Uuid(Uuid::Bytes{9});
    rule.fan = "all";
    rule.percentage = 60;
    rule.source = "highestCPU";
    rule.aboveCelsius = 70;
    FanPolicy policy;
    policy.mode = FanPolicyMode::rules;
    policy.rules = {rule};
    policy.rampSeconds = 1;
    pin("node:cpu", 76);
    ASSERT_TRUE(apply(policy));
    EXPECT_TRUE(eventually([&] { return allFans(manual); }));
    pin("node:cpu", 68); // below the threshold, above its 5 °C hysteresis
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(allFans(manual));
    pin("node:cpu", 60);
    EXPECT_TRUE(eventually([&] { return allFans(automatic); }));
    EXPECT_EQ(now().message, "Ostrel · macOS controls the fans below your rules");
}

TEST_F(System, ThermalProtectionRunsEveryFanAtMaxFrom95Until85) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(30, 1)));
    mac([](sim::SimulatedMac& m) {
        m.setLoad(1);
        return 0;
    });
    pin("node:cpu", 97);
    EXPECT_TRUE(eventually([&] { return allFans([](const sim::FanView& f) { return f.mode == 1 && f.target == 6800; }); }));
    FanHelperStatus s = now();
    EXPECT_TRUE(s.safetyBoost);
    EXPECT_EQ(s.message, "Thermal protection · Max until below 85°C");
    pin("node:cpu", 83);
    EXPECT_TRUE(eventually([&] {
        auto current = status();
        return current && !current->safetyBoost;
    }));
    EXPECT_EQ(now().reason, "fixed");
}

TEST_F(System, LostTemperaturesHandTheFansBack) {
    ASSERT_TRUE(serving());
    auto applied = apply(FanPolicy::fixed(50, 1));
    ASSERT_TRUE(applied && applied->thermalObservation);
    ASSERT_TRUE(eventually([&] { return allFans(manual); }));
    mac([&](sim::SimulatedMac& m) {
        for (const auto& [key, value] : applied->thermalObservation->validReadings) m.setFault(key, sim::KeyFault{});
        return 0;
    });
    EXPECT_TRUE(eventually([&] { return allFans(automatic); }, 15s));
    FanHelperStatus s = now();
    EXPECT_TRUE(s.temperatureUnknown == true);
    EXPECT_EQ(s.message, "macOS controls the fans · CPU/GPU temperature unavailable");
}

TEST_F(System, AnotherFanControlProgramIsNamedAndLeftAlone) {
    ASSERT_TRUE(serving());
    pid_t other = spawn("/bin/sleep", {"/tmp/TG Pro", "60"});
    mac([](sim::SimulatedMac& m) { return m.forceForeign(0, 3000); });
    auto applied = apply(FanPolicy::fixed(50, 1));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->externalController, "TG Pro");
    EXPECT_EQ(applied->message, "External fan control · switch TG Pro to automatic");
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(fan(1).mode, 0);
    ::kill(other, SIGKILL);
    waitExit(other);
}

TEST_F(System, AMacThatRefusesManualModeIsLeftToMacOS) {
    ASSERT_TRUE(serving(profileWith([](Json& p) { p["firmware"]["manual"] = "never"; })));
    ASSERT_TRUE(apply(FanPolicy::fixed(60, 1)));
    const std::string refusal =
        "This Mac did not hand fan control to Ostrel. macOS keeps controlling the fans; Ostrel will retry in a minute.";
    EXPECT_TRUE(eventually([&] { return now().commandError == refusal; }));
    EXPECT_TRUE(allFans(automatic));
    EXPECT_TRUE(eventually([&] { return now().reason == "system"; }));
}

TEST_F(System, SleepWaitsForTheHandBackAndWakeResumes) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(50, 1)));
    ASSERT_TRUE(eventually([&] { return allFans(manual); }));
    auto slept = machine::query({{"op", "control.sleep"}, {"timeout", 5}});
    ASSERT_TRUE(slept);
    EXPECT_EQ(slept->value("answered", 0), 1) << slept->dump();
    EXPECT_TRUE(allFans(automatic)); // before sleep was allowed
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(now().sleeping, true);
    ASSERT_TRUE(machine::query({{"op", "control.wake"}}));
    EXPECT_TRUE(eventually([&] { return allFans(manual); }));
    EXPECT_EQ(now().policy, FanPolicy::fixed(50, 1));
}

TEST_F(System, SigtermHandsTheFansBackAndClearsTheMarker) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(50, 1)));
    ASSERT_TRUE(eventually([&] { return allFans(manual); }));
    EXPECT_EQ(stopHelper(SIGTERM), 0);
    EXPECT_TRUE(allFans(automatic));
    EXPECT_FALSE(markerExists());
}

TEST_F(System, ARestartedDaemonAdoptsTheMarkerAndHandsBack) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(50, 1)));
    ASSERT_TRUE(eventually([&] { return allFans(manual); }));
    stopHelper(SIGKILL);
    ASSERT_TRUE(markerExists());
    startHelper();
    EXPECT_TRUE(eventually([&] { return allFans(automatic) && !markerExists(); }));
    EXPECT_FALSE(now().controlling);
}

TEST_F(System, RequestLimitsAndInvalidPolicies) {
    ASSERT_TRUE(serving());
    std::string body = FanPolicyRequest(FanPolicy::fixed(40, 1)).encode();
    body.append(16384 - body.size(), ' ');
    writeFile("/tmp/exact.json", body);
    writeFile("/tmp/over.json", body + " ");
    auto exact = request({"apply", "/tmp/exact.json"});
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->commandError);
    EXPECT_EQ(exact->policy, FanPolicy::fixed(40, 1));
    auto over = request({"apply", "/tmp/over.json"});
    ASSERT_TRUE(over);
    EXPECT_EQ(over->commandError, "Request too large");
    auto invalid = apply(FanPolicy::fixed(101, 1));
    ASSERT_TRUE(invalid);
    EXPECT_TRUE(invalid->commandError);
    EXPECT_EQ(invalid->policy, FanPolicy::fixed(40, 1));
}

TEST_F(System, TheLastClientsRequestWins) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(40, 1)));
    writeFile("/tmp/sixty.json", FanPolicyRequest(FanPolicy::fixed(60, 1)).encode());
    ASSERT_EQ(client({"apply", "/tmp/sixty.json"}).exit, 0);
    EXPECT_EQ(now().policy, FanPolicy::fixed(60, 1));
    auto released = request({"release"});
    ASSERT_TRUE(released);
    EXPECT_EQ(released->policy, FanPolicy::system);
}

TEST_F(System, TheLegacyRoleServesTheDictionaryProtocol) {
    startMachine(profileWith([](Json& p) { p["osVersion"] = "12.7"; }));
    startHelper();
    EXPECT_EQ(waitExit(helper_), 1);
    helper_ = -1;
    EXPECT_EQ(readFile("/tmp/helper.err"), "Use the Monterey helper installer\n");

    startHelper(legacyName);
    std::optional<FanHelperStatus> s;
    ASSERT_TRUE(eventually([&] { return (s = request({"--legacy", "status"})).has_value(); }));
    writeFile("/tmp/body.json", FanPolicyRequest(FanPolicy::fixed(50, 1)).encode());
    auto applied = request({"--legacy", "apply", "/tmp/body.json"});
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->policy, FanPolicy::fixed(50, 1));
    EXPECT_TRUE(eventually([&] { return allFans(manual); }));
    EXPECT_EQ(client({"--legacy", "--version", "3", "status"}).exit, 3);
    EXPECT_EQ(client({"--legacy", "status"}, "other").exit, 3);
    auto restored = request({"--legacy", "restore"});
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->policy, FanPolicy::system);
    EXPECT_TRUE(eventually([&] { return allFans(automatic); }));
}

TEST_F(System, OnlyRootMayRunTheDaemon) {
    startMachine();
    helper_ = spawn(OSTREL_HELPER, {"OstrelFanHelper"}, "/dev/null", "/tmp/helper.err", [] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    });
    EXPECT_EQ(waitExit(helper_), 1);
    helper_ = -1;
    EXPECT_EQ(readFile("/tmp/helper.err"), "OstrelFanHelper requires launchd root service\n");
}

// A hot Max transfer as the updater leaves it: root-owned update folders, a stage with a running,
// signed guardian that keeps its heartbeat fresh, the journal and the record for this build.
TEST_F(System, AValidMaxTransferKeepsEveryFanAtMax) {
    startMachine();
    const std::string root(FixedPaths::updateRoot);
    const std::string stage = root + "/transaction-6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B";
    fs::create_directories(stage);
    for (const std::string& folder : {std::string("/Library/Application Support"), root}) ::chmod(folder.c_str(), 0755);
    ::chmod(stage.c_str(), 0700);
    fs::copy_file("/bin/sleep", stage + "/OstrelUpdater");
    codesigning::signProgram(stage + "/OstrelUpdater", FanControlIdentity::app, FanControlIdentity::team, "", *guardianKey_);
    pid_t guardian = spawn(stage + "/OstrelUpdater", {stage + "/OstrelUpdater", "120"});
    auto epoch = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    const Json cooling{{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}};
    ProtectedFile::write(json::dump(Json{{"cooling", cooling}, {"nativeSystemOnly", false}, {"state", "applying"}}),
                         stage + "/journal.json", 0600);
    std::atomic<bool> beating{true};
    auto beat = [&] {
        ProtectedFile::write(json::dump(Json{{"at", epoch()}, {"maximum", true}, {"holding", true}, {"observing", false},
                                             {"spinning", true}, {"fan_minimums", {2317, 2317}},
                                             {"fan_maximums", {6800, 6800}}, {"fan_modes", {1, 1}},
                                             {"fan_targets", {6800, 6800}}, {"fan_rpm", {6700, 6700}}}),
                             stage + "/guard.json", 0600);
    };
    beat();
    std::thread heart([&] {
        while (beating) {
            beat();
            std::this_thread::sleep_for(100ms);
        }
    });
    ProtectedFile::write(json::dump(Json{{"build", "206"}, {"created", epoch()}, {"guardianPID", guardian},
                                         {"stage", stage}, {"version", 1}}),
                         root + "/max-transfer.json", 0600);

    startHelper();
    ASSERT_TRUE(awaitService());
    auto applied = apply(FanPolicy::fixed(30, 1));
    ASSERT_TRUE(applied);
    EXPECT_TRUE(eventually([&] { return allFans([](const sim::FanView& f) { return f.mode == 1 && f.target == 6800; }); }));
    FanHelperStatus s = now();
    EXPECT_TRUE(s.updateMaximumPinned == true);
    EXPECT_TRUE(s.safetyBoost);
    EXPECT_EQ(s.message, "Update cooling protection · Max retained");

    beating = false;
    heart.join();
    ::kill(guardian, SIGKILL);
    waitExit(guardian);
    EXPECT_TRUE(eventually([&] { return now().updateMaximumPinned == false; }));
}

} // namespace
} // namespace ostrel
