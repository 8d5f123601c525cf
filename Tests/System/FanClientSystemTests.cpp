// The fan-control client end to end: each test enters a private mount namespace, serves its own
// simulated Mac, starts the launchd stand-in (runsvdir and the broker with a fake authority) and
// installs a signed Ostrel.app whose main executable is a small driver of the real client. The daemon
// is registered from the bundle, approved, and started by the stand-in.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Simulator/Testing/MachineTesting.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/LaunchdStandIn.hpp"
#include "Tests/Support/PrivateNamespace.hpp"
#include "Tests/System/MachineProfile.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

const fs::path app = "/Applications/Ostrel.app";
const std::string helperLabel(FanControlIdentity::helper);
const std::string legacyLabel(FanControlIdentity::legacyHelper);
const std::string failureText =
    "Could not connect to fan control. Open Settings \xE2\x86\x92 Fan and refresh the connection.";

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

using testing::eventually;

// The signed application's main executable, driven line by line; run as root unless `user` is given.
class Driver {
public:
    explicit Driver(uid_t user = 0) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // The child of this threaded process allocates nothing before exec: another thread may have
        // held an allocator lock at the fork, which the child would wait for forever.
        const std::string program = (app / "Contents/MacOS/Kaltro").string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        char* envp[] = {nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(126);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toDriver_ = in[1];
        fromDriver_ = out[0];
    }
    ~Driver() {
        if (pid_ <= 0) return;
        ::close(toDriver_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The client's state after the command; an empty object when the driver did not answer.
    Json send(const std::string& command, std::chrono::milliseconds limit = testing::settleLimit) {
        const std::string line = command + "\n";
        if (::write(toDriver_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json::object();
        const auto deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string reply = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                try {
                    return json::parse(reply);
                } catch (const std::exception&) {
                    return unanswered(command, "a line that is no JSON: " + reply);
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{fromDriver_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return unanswered(command, "nothing in time; its threads:\n" + threads());
            char chunk[4096];
            const ssize_t got = ::read(fromDriver_, chunk, sizeof chunk);
            if (got <= 0) return unanswered(command, "the end of its output");
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    Json state() { return send("state"); }
    // Waits for a state that meets `condition`; returns the last state seen.
    Json until(const std::function<bool(const Json&)>& condition,
               std::chrono::milliseconds limit = testing::settleLimit) {
        Json last;
        eventually([&] { return condition(last = state()); }, limit);
        return last;
    }
    bool exited(std::chrono::milliseconds limit = testing::settleLimit) {
        return eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_ && (pid_ = -1, true); }, limit);
    }

private:
    // An empty state, saying on standard error what came in its place, for the failure that follows.
    static Json unanswered(const std::string& command, const std::string& what) {
        std::fprintf(stderr, "the driver's answer to \"%s\": %s\n", command.c_str(), what.c_str());
        return Json::object();
    }
    // What each of the driver's threads runs and waits in, and the program it runs.
    std::string threads() const {
        const fs::path process = "/proc/" + std::to_string(pid_);
        std::error_code error;
        std::string text = "  program " + fs::read_symlink(process / "exe", error).string() + "\n";
        for (const auto& task : fs::directory_iterator(process / "task", error))
            text += "  " + readFile(task.path() / "stat").substr(0, 40) + " in " + readFile(task.path() / "wchan") +
                    "\n" + readFile(task.path() / "stack");
        return text;
    }

    pid_t pid_ = -1;
    int toDriver_ = -1;
    int fromDriver_ = -1;
    std::string buffer_;
};

std::string text(const Json& state, const char* key) {
    auto it = state.find(key);
    return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const Json& state, const char* key) {
    auto it = state.find(key);
    return it != state.end() && it->is_boolean() && it->get<bool>();
}

// The daemon's policy as the client last saw it: "system", "fixed 50", "rules 2" …
std::string daemonPolicy(const Json& state) {
    auto it = state.find("daemonPolicy");
    if (it == state.end()) return "";
    const std::string mode = it->value("mode", "");
    if (mode == "fixed") return "fixed " + std::to_string(it->value("percent", 0));
    if (mode == "rules") return "rules " + std::to_string(it->value("rules", Json::array()).size());
    return mode;
}

class FanClientSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon and the stand-in run as root";
        std::string error = testing::enterPrivateNamespace({OSTREL_SOURCE_TREE, OSTREL_BUILD_TREE});
        ASSERT_TRUE(error.empty()) << error;
    }

    void TearDown() override {
        standIn_.stop();
        machine_.reset();
    }

    // A simulated Mac, the stand-in, and the signed bundle with the driver as the application.
    void boot(const std::string& osVersion = "") {
        machine_ =
            std::make_unique<sim::testing::SocketMachine>(testing::machineProfile(osVersion), machine::kSocketPath);
        ASSERT_EQ(run({OSTREL_BUNDLE_TOOL, "keys", "/tmp/keys", "/etc/ostrel/trust"}), 0);
        ASSERT_EQ(run({OSTREL_BUNDLE_TOOL, "assemble", app.string(), "/tmp/keys", "2.2", "206", OSTREL_DRIVER,
                       OSTREL_HELPER, "/bin/true", "/bin/true"}),
                  0);
        standIn_.authority("none");
        const std::string error = standIn_.start();
        ASSERT_TRUE(error.empty()) << error;
    }

    static int run(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Registered, approved and ready, as the user leaves it after enabling fan control.
    void enabled(Driver& driver) {
        driver.send("start");
        ASSERT_EQ(text(driver.send("install"), "status"),
                  "Allow Ostrel in System Settings \xE2\x86\x92 Login Items & Extensions");
        ASSERT_EQ(standIn_.launchctl({"approve", "system/" + helperLabel}).exit, 0);
        ASSERT_TRUE(flag(driver.until([](const Json& s) { return flag(s, "ready"); }), "ready"));
    }

    template <typename F>
    auto mac(F&& f) {
        return machine_->service().withMachine(std::forward<F>(f));
    }
    bool allFans(const std::function<bool(const sim::FanView&)>& test) {
        return mac([&](sim::SimulatedMac& m) {
            for (std::size_t i = 0; i < m.fanCount(); ++i)
                if (!test(m.fan(i))) return false;
            return true;
        });
    }
    static bool markerExists() { return fs::exists(fs::symlink_status(std::string(FixedPaths::recoveryMarker))); }

    std::unique_ptr<sim::testing::SocketMachine> machine_;
    testing::LaunchdStandIn standIn_{OSTREL_BROKER, OSTREL_LAUNCHCTL};
};

TEST_F(FanClientSystem, EnablingRegistersApprovesAndStartsTheDaemon) {
    boot();
    Driver driver;
    Json s = driver.send("start");
    EXPECT_EQ(text(s, "status"), "Fan control is off. Enable it in Settings \xE2\x86\x92 Fan.");
    EXPECT_EQ(s.value("registration", -1), 0);

    s = driver.send("install");
    EXPECT_EQ(text(s, "status"), "Allow Ostrel in System Settings \xE2\x86\x92 Login Items & Extensions");
    EXPECT_EQ(s.value("registration", -1), 2);
    EXPECT_NE(standIn_.launchctl({"print", "system/" + helperLabel}).exit, 0) << "loaded before approval";

    ASSERT_EQ(standIn_.launchctl({"approve", "system/" + helperLabel}).exit, 0);
    s = driver.until([](const Json& state) { return flag(state, "ready"); });
    EXPECT_TRUE(flag(s, "ready"));
    EXPECT_EQ(s.value("registration", -1), 1);
    EXPECT_EQ(text(s, "status"), "macOS controls the fans.") << "the daemon's message, as the application words it";
}

TEST_F(FanClientSystem, FiftyPercentRampsTheFansAndStaysSelected) {
    boot();
    Driver driver;
    enabled(driver);
    driver.send("select 50%");
    EXPECT_TRUE(eventually([&] { return allFans([](const sim::FanView& f) { return f.mode == 1; }); }));
    EXPECT_TRUE(markerExists());
    EXPECT_TRUE(eventually([&] {
        return allFans([](const sim::FanView& f) { return std::fabs(f.actual - f.target) < 30 && f.target > 0; });
    }));
    // Still so a poll later.
    EXPECT_TRUE(testing::holdsFor([&] { return text(driver.state(), "selected") == "50%"; }, 3500ms));
    const Json s = driver.state();
    EXPECT_EQ(text(s, "selected"), "50%");
    EXPECT_EQ(daemonPolicy(s), "fixed 50");
}

TEST_F(FanClientSystem, ARestartedDaemonGetsTheChosenPresetAgain) {
    boot();
    Driver driver;
    enabled(driver);
    driver.send("select 50%");
    ASSERT_EQ(daemonPolicy(driver.until([](const Json& s) { return daemonPolicy(s) == "fixed 50"; })), "fixed 50");

    ASSERT_EQ(standIn_.launchctl({"kickstart", "-k", "system/" + helperLabel}).exit, 0);
    EXPECT_EQ(text(driver.until([](const Json& s) { return text(s, "status") == failureText; }), "status"), failureText);
    // Back with System, then the client's next poll sends 50 % again.
    const Json s =
        driver.until([](const Json& state) { return flag(state, "ready") && daemonPolicy(state) == "fixed 50"; });
    EXPECT_EQ(daemonPolicy(s), "fixed 50");
    EXPECT_EQ(text(s, "selected"), "50%");
}

TEST_F(FanClientSystem, OnBatteryTheBatteryRulesGoOut) {
    boot();
    Driver driver;
    enabled(driver);
    driver.send("rules");
    driver.send("select Ostrel");
    ASSERT_EQ(daemonPolicy(driver.until([](const Json& s) { return daemonPolicy(s) == "rules 1"; })), "rules 1");
    mac([](sim::SimulatedMac& m) {
        m.setPowerSource("Battery Power");
        return 0;
    });
    driver.send("sample");
    EXPECT_EQ(daemonPolicy(driver.until([](const Json& s) { return daemonPolicy(s) == "rules 2"; })), "rules 2");
}

TEST_F(FanClientSystem, QuittingHandsTheFansBackAtOnce) {
    boot();
    Driver driver;
    enabled(driver);
    driver.send("select Max");
    ASSERT_TRUE(eventually([&] { return allFans([](const sim::FanView& f) { return f.mode == 1; }); }));

    driver.send("quit");
    EXPECT_TRUE(driver.exited());
    // What the daemon reports now, through a second client that only asks.
    Driver observer;
    observer.send("start");
    EXPECT_EQ(daemonPolicy(observer.until([](const Json& s) { return flag(s, "ready"); })), "system");
    EXPECT_TRUE(eventually([&] { return allFans([](const sim::FanView& f) { return f.mode != 1; }); }));
}

TEST_F(FanClientSystem, TheOlderLineBlessesTheHelperAndAlwaysReleases) {
    boot("12.7");
    Driver driver;
    Json s = driver.send("start");
    EXPECT_EQ(s.value("registration", -1), 0);
    s = driver.send("install");
    EXPECT_EQ(s.value("registration", -1), 1);
    EXPECT_TRUE(fs::exists("/Library/PrivilegedHelperTools/" + legacyLabel));
    EXPECT_TRUE(fs::exists("/Library/LaunchDaemons/" + legacyLabel + ".plist"));
    ASSERT_TRUE(flag(driver.until([](const Json& state) { return flag(state, "ready"); }), "ready"));

    driver.send("select 50%");
    EXPECT_EQ(daemonPolicy(driver.until([](const Json& state) { return daemonPolicy(state) == "fixed 50"; })),
              "fixed 50");
    EXPECT_TRUE(eventually([&] { return allFans([](const sim::FanView& f) { return f.mode == 1; }); }));

    // A transport failure just before quitting drops the transport; the release still goes out.
    EXPECT_EQ(text(driver.send("fail"), "status"), failureText);
    driver.send("quit");
    EXPECT_TRUE(eventually([&] { return allFans([](const sim::FanView& f) { return f.mode != 1; }); }));

    Driver remover;
    EXPECT_EQ(text(remover.send("unregister"), "result"), "unregistered");
    EXPECT_FALSE(fs::exists("/Library/PrivilegedHelperTools/" + legacyLabel));
    EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/" + legacyLabel + ".plist"));
    EXPECT_NE(standIn_.launchctl({"print", "system/" + legacyLabel}).exit, 0);
}

// On a Mac that reports 12.7 the application runs as an ordinary user, who may not read the root
// helper's running image: it judges the helper as the newer line judges its daemon.
TEST_F(FanClientSystem, TheOlderLineServesAnOrdinaryUser) {
    boot("12.7");
    {
        Driver installer; // blessing the helper takes an administrator
        installer.send("start");
        ASSERT_EQ(installer.send("install").value("registration", -1), 1);
        installer.send("quit", 3s);
    }
    constexpr uid_t nobody = 65534;
    Driver driver(nobody);
    driver.send("start");
    Json s = driver.until([](const Json& state) { return flag(state, "ready"); });
    ASSERT_TRUE(flag(s, "ready")) << s.dump();

    driver.send("select 50%");
    EXPECT_TRUE(eventually(
        [&] {
            return allFans([](const sim::FanView& f) {
                return f.mode == 1 && std::fabs(f.target - 3400) < 50 && std::fabs(f.actual - 3400) < 100;
            });
        },
        30s))
        << "half of 6800 rpm";
    s = driver.until([](const Json& state) { return daemonPolicy(state) == "fixed 50"; });
    EXPECT_EQ(daemonPolicy(s), "fixed 50");
    EXPECT_TRUE(flag(s, "ready")) << s.dump();

    driver.send("quit", 3s);
    EXPECT_TRUE(driver.exited(5s));
    EXPECT_TRUE(eventually([&] { return allFans([](const sim::FanView& f) { return f.mode != 1; }); }, 10s))
        << "the release reached the helper";
}

TEST_F(FanClientSystem, NoticesFromTheDaemonsStates) {
    boot();
    Driver driver;
    enabled(driver);

    // Another fan program holds a fan before Ostrel asks for it.
    pid_t other = ::fork();
    if (other == 0) {
        char* argv[] = {const_cast<char*>("/tmp/TG Pro"), const_cast<char*>("60"), nullptr};
        ::execv("/bin/sleep", argv);
        ::_exit(127);
    }
    // The daemon looks for it by name: wait until the child runs as "TG Pro".
    ASSERT_TRUE(
        eventually([&] { return readFile("/proc/" + std::to_string(other) + "/cmdline").rfind("/tmp/TG Pro", 0) == 0; }));
    mac([](sim::SimulatedMac& m) { return m.forceForeign(0, 3000); });
    driver.send("select 50%");
    Json s = driver.until([](const Json& state) { return text(state, "notice").find("TG Pro") != std::string::npos; });
    EXPECT_EQ(text(s, "notice"), "TG Pro is controlling the fans. Switch it to automatic to use Ostrel.") << s.dump();
    EXPECT_FALSE(flag(s, "informational"));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    mac([](sim::SimulatedMac& m) { return m.forceForeign(0, std::nullopt); });

    // The hottest CPU sensor reads 96.4 °C or a little less.
    mac([](sim::SimulatedMac& m) { return m.pinTemperature("node:cpu", 94.6); });
    s = driver.until([](const Json& state) { return text(state, "notice").rfind("Thermal protection", 0) == 0; });
    EXPECT_EQ(text(s, "notice"), "Thermal protection \xC2\xB7 Max \xC2\xB7 96\xC2\xB0"
                                 "C")
        << s.dump();
    EXPECT_FALSE(flag(s, "informational"));

    mac([](sim::SimulatedMac& m) { return m.pinTemperature("node:cpu", 30); });
    driver.send("rules"); // lowest rule 45 °C
    driver.send("select Ostrel");
    s = driver.until([](const Json& state) { return text(state, "notice").rfind("Ostrel \xC2\xB7", 0) == 0; });
    EXPECT_EQ(text(s, "notice"), "Ostrel \xC2\xB7 macOS below 45\xC2\xB0"
                                 "C")
        << s.dump();
    EXPECT_TRUE(flag(s, "informational"));
}

} // namespace
} // namespace ostrel
