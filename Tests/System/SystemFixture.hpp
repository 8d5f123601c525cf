#pragma once

// The fixture of the end-to-end runs of the real daemon: each test is its own process (CTest runs them
// one by one or in parallel) that enters a private mount namespace with fresh tmpfs over /var/run,
// /Library, /Applications, /tmp and the trust store's folder, serves its own simulated Mac on the
// fixed socket, starts OstrelFanHelper as root and talks to it through a client signed as the
// application.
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
#include "Platform/CodeSigning/Signing.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/ProtectedFile.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Simulator/Testing/MachineTesting.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/PrivateNamespace.hpp"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using testing::eventually;
using testing::holdsFor;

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
        eventually([&] { return (found = status()).has_value(); });
        return found;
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

} // namespace
} // namespace ostrel
