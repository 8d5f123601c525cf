#pragma once

// The fixture of the end-to-end runs of the real application: each test is its own process that enters a
// private mount namespace, serves its own simulated Mac, installs the build's signed Ostrel.app and its
// maker's trust, starts an Xvfb of its own (the server picks a free display) and runs Kaltro there as an
// ordinary user, uid 501 "ostreltest", added to private copies of /etc/passwd and /etc/group that are
// bound over the real ones. The launchd stand-in starts only for the tests that need the daemon.
#include <cctype>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Platform/Defaults/Defaults.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Simulator/SimulatedMac.hpp"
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

constexpr uid_t testUser = 501;
const fs::path app = "/Applications/Ostrel.app";
const fs::path kaltro = app / "Contents/MacOS/Kaltro";
const fs::path home = "/tmp/home/ostreltest";
const fs::path runtime = "/tmp/run/501";

inline std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

using testing::eventually;
using testing::holdsFor;
using testing::sendUntil;

// Runs a program to its end; its standard output and error together.
struct Outcome {
    int exit = -1;
    std::string output;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

inline int statusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

class KaltroSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the fixture mounts and switches users as root";
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        std::string error = testing::enterPrivateNamespace({OSTREL_SOURCE_TREE, OSTREL_BUILD_TREE});
        ASSERT_TRUE(error.empty()) << error;
        addTestUser();
        installBundle();
    }

    void TearDown() override {
        stopKaltro(SIGKILL);
        standIn_.stop();
        for (pid_t pid : {windowManager_, xvfb_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        machine_.reset();
    }

    // The user exists only in this namespace; its home and runtime folder are its own.
    static void addTestUser() {
        fs::create_directories("/tmp/etc");
        std::ofstream("/tmp/etc/passwd") << readFile("/etc/passwd")
                                         << "ostreltest:x:501:501:Ostrel Test:" << home.string() << ":/bin/sh\n";
        std::ofstream("/tmp/etc/group") << readFile("/etc/group") << "ostreltest:x:501:\n";
        for (const char* name : {"passwd", "group"}) {
            const std::string copy = std::string("/tmp/etc/") + name, real = std::string("/etc/") + name;
            ::chmod(copy.c_str(), 0644);
            ASSERT_EQ(::mount(copy.c_str(), real.c_str(), nullptr, MS_BIND, nullptr), 0) << real;
        }
        for (const fs::path& folder : {home, runtime}) {
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), testUser, testUser), 0);
            fs::permissions(folder, fs::perms::owner_all);
        }
    }

    // The build's bundle as installed, with its maker trusted.
    void installBundle() {
        const fs::path build = OSTREL_BUILD_TREE;
        fs::create_directories("/etc/ostrel/trust");
        for (const auto& entry : fs::directory_iterator(build / "Bundle/trust")) {
            fs::copy_file(entry.path(), "/etc/ostrel/trust" / entry.path().filename());
            fs::permissions("/etc/ostrel/trust" / entry.path().filename(), fs::perms(0644));
        }
        ASSERT_EQ(run({"/bin/cp", "-a", (build / "Bundle/Ostrel.app").string(), app.string()}).exit, 0);
    }

    // The simulated Mac, optionally reporting another system version.
    void startMachine(const std::string& osVersion = "") {
        machine_ =
            std::make_unique<sim::testing::SocketMachine>(testing::machineProfile(osVersion), machine::kSocketPath);
        olderLine_ = !osVersion.empty() && std::atoi(osVersion.c_str()) < 13;
    }

    // Its own X server; the server chooses a free display, as tests run side by side on one host.
    void startDisplay(bool windowManager = false) {
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const std::string fd = std::to_string(pipe[1]); // the child allocates nothing before exec
        xvfb_ = ::fork();
        if (xvfb_ == 0) {
            ::close(pipe[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // No reset when the last client leaves: a client that connects meanwhile (the window
            // manager while a probe of the screen closes) would be turned away.
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                    "-ac", "-noreset", nullptr);
            ::_exit(127);
        }
        ::close(pipe[1]);
        std::string number;
        char c;
        while (::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipe[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display_ = ":" + number;
        if (windowManager) {
            windowManager_ = spawn({"/usr/bin/openbox"}, "/tmp/openbox.log", false);
            // The manager has taken the screen once it names its check window on the root.
            ASSERT_TRUE(eventually([&] {
                return x({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
            })) << readFile("/tmp/openbox.log");
        }
    }

    // The launchd stand-in with the daemon registered from the bundle and approved.
    void startDaemon() {
        standIn_.authority("none");
        const std::string error = standIn_.start();
        ASSERT_TRUE(error.empty()) << error;
    }

    // Fan control as the user leaves it after enabling it: the daemon registered from the bundle and
    // approved, as System Settings would. On a Mac that reports macOS 11 or 12 the older line's helper
    // is blessed instead, which takes an administrator, and runs at once.
    void enableFanControl() {
        startDaemon();
        const Outcome registered = run({kaltro.string(), "--register-fan-helper"}, !olderLine_);
        ASSERT_EQ(registered.exit, 0) << registered.output;
        if (olderLine_) return;
        ASSERT_EQ(standIn_.launchctl({"approve", "system/" + std::string(FanControlIdentity::helper)}).exit, 0);
    }

    std::vector<std::string> userEnvironment() const {
        return {"HOME=" + home.string(),
                "USER=ostreltest",
                "LOGNAME=ostreltest",
                "PATH=/usr/local/bin:/usr/bin:/bin",
                "XDG_RUNTIME_DIR=" + runtime.string(),
                "DISPLAY=" + display_,
                "OSTREL_STATUS_ITEM=strip",
                "LANG=C.UTF-8"};
    }
    // The user's environment with `environment_` put over it, variable by variable.
    std::vector<std::string> programEnvironment() const {
        std::vector<std::string> variables = userEnvironment();
        for (const std::string& variable : environment_) {
            const std::string name = variable.substr(0, variable.find('=') + 1);
            std::erase_if(variables, [&](const std::string& old) { return old.starts_with(name); });
            variables.push_back(variable);
        }
        return variables;
    }

    // The application's settings document as the user left it: the defaults with `change` applied.
    static void storeSettings(const std::function<void(OstrelSettings&)>& change) {
        const fs::path folder = home / ".config";
        fs::create_directories(folder);
        OstrelSettings settings;
        change(settings);
        const std::string document = settings.toJson().dump();
        {
            platform::FileDefaults defaults(std::string(FanControlIdentity::app), folder);
            defaults.set(SettingsStore::settingsKey, platform::DefaultsData(document.begin(), document.end()));
            ASSERT_TRUE(defaults.synchronize());
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            ASSERT_EQ(::lchown(entry.path().c_str(), testUser, testUser), 0);
        ASSERT_EQ(::chown(folder.c_str(), testUser, testUser), 0);
    }

    // Starts a program, as the test user unless `asRoot`; `identity` may change the ids first.
    pid_t spawn(std::vector<std::string> arguments, const std::string& output, bool asUser = true,
                std::function<bool()> identity = nullptr) {
        std::vector<std::string> environment = programEnvironment();
        // Ready before the fork: the child of this threaded process allocates nothing before exec.
        std::vector<char*> argv, envp;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setsid();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (asUser) {
                const gid_t group = testUser;
                if (::setgroups(1, &group) != 0 || ::setgid(testUser) != 0) ::_exit(126);
                if (identity ? !identity() : ::setuid(testUser) != 0) ::_exit(126);
                if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    Outcome run(std::vector<std::string> arguments, bool asUser = false, std::function<bool()> identity = nullptr,
                std::chrono::milliseconds limit = testing::settleLimit) {
        pid_t pid = spawn(std::move(arguments), "/tmp/run.out", asUser, std::move(identity));
        Outcome result;
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        result.exit = statusOf(status);
        result.output = readFile("/tmp/run.out");
        return result;
    }

    void startKaltro(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), kaltro.string());
        kaltro_ = spawn(std::move(arguments), "/tmp/kaltro.log");
        ASSERT_GT(kaltro_, 0);
    }
    // Sends `signal` (0 sends none, for a Kaltro that ends by itself) and reaps Kaltro; its exit status,
    // -1 when it was not running or did not end within the limit. Every end of Kaltro passes here and
    // is judged: an end by a signal, or a Qt thread warning in its output, fails the test. Only the
    // SIGKILL the fixture sends itself, here or past the limit, is no fault of Kaltro's.
    int stopKaltro(int signal, std::chrono::milliseconds limit = testing::settleLimit) {
        if (kaltro_ <= 0) return -1;
        ::kill(kaltro_, signal);
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(kaltro_, &status, WNOHANG) == kaltro_; }, limit);
        if (!ended) {
            ::kill(-kaltro_, SIGKILL);
            ::waitpid(kaltro_, &status, 0);
        }
        kaltro_ = -1;
        const std::string log = kaltroLog();
        if (ended && WIFSIGNALED(status) && !(signal == SIGKILL && WTERMSIG(status) == SIGKILL))
            ADD_FAILURE() << "Kaltro ended by signal " << WTERMSIG(status) << " (" << ::strsignal(WTERMSIG(status))
                          << "); the end of its output:\n"
                          << lastLines(log);
        for (const char* warning : qtThreadWarnings)
            if (log.find(warning) != std::string::npos)
                ADD_FAILURE() << "Kaltro used Qt off its thread (\"" << warning << "\"); the end of its output:\n"
                              << lastLines(log);
        return ended ? statusOf(status) : -1;
    }
    // What Qt writes when one of its objects is used from a thread it does not run on: a fault however
    // the run goes on, as such use corrupts the application's memory.
    static constexpr const char* qtThreadWarnings[] =
        {"QBasicTimer", "QObject::startTimer", "Cannot send events to objects owned by a different thread",
         "QObject: Cannot create children for a parent that is in a different thread"};
    static std::string lastLines(const std::string& text, int count = 20) {
        if (text.empty()) return "(nothing)\n";
        std::size_t start = text.size();
        for (int line = 0; line <= count; ++line) {
            if (start == 0 || (start = text.rfind('\n', start - 1)) == std::string::npos) return text;
        }
        return text.substr(start + 1);
    }
    std::string kaltroLog() const { return readFile("/tmp/kaltro.log"); }
    // Whether Kaltro still runs; an ended one is left for stopKaltro to collect.
    bool running() {
        siginfo_t info{};
        return kaltro_ > 0 && ::waitid(P_PID, kaltro_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    // An X tool of the display, its output trimmed.
    std::string x(std::vector<std::string> arguments) {
        Outcome result = run(std::move(arguments));
        std::string text = result.output;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return result.exit == 0 ? text : std::string();
    }

    // A click of the first button at a point of the screen, once the pointer is there.
    void clickAt(int left, int top) {
        x({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(left), std::to_string(top), "click", "1"});
    }
    std::string activeWindow() { return x({"/usr/bin/xdotool", "getactivewindow"}); }
    // Whether window `id` holds the keyboard, for the keys meant for it; when not, it is made active
    // through the window manager, or given the input focus where there is none.
    bool holdsFocus(const std::string& id) {
        if (id.empty()) return false;
        const bool managed = windowManager_ > 0;
        if (x({"/usr/bin/xdotool", managed ? "getactivewindow" : "getwindowfocus"}) == id) return true;
        x({"/usr/bin/xdotool", managed ? "windowactivate" : "windowfocus", "--sync", id});
        return false;
    }

    // The strip is the application's one window that never takes the input focus.
    bool isStrip(const std::string& id) {
        return x({"/usr/bin/xprop", "-id", id, "WM_HINTS"}).find("input focus: False") != std::string::npos;
    }
    // The mapped windows of the running Kaltro.
    std::vector<std::string> visibleWindows() {
        std::string ids = x({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(kaltro_)});
        std::vector<std::string> windows;
        std::istringstream lines(ids);
        for (std::string id; std::getline(lines, id);) windows.push_back(id);
        return windows;
    }
    // The mapped windows with their titles, for a failure's message.
    std::string describeVisibleWindows() {
        std::string text;
        for (const std::string& id : visibleWindows())
            text += id + " \"" + x({"/usr/bin/xdotool", "getwindowname", id}) + "\" " + (isStrip(id) ? "(strip) " : "");
        return text;
    }
    Geometry geometry(const std::string& id) {
        std::string shell = x({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id});
        Geometry g;
        std::istringstream fields(shell);
        for (std::string field; std::getline(fields, field);) {
            auto equals = field.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = field.substr(0, equals);
            const int value = std::atoi(field.c_str() + equals + 1);
            if (key == "X") g.x = value;
            if (key == "Y") g.y = value;
            if (key == "WIDTH") g.width = value;
            if (key == "HEIGHT") g.height = value;
        }
        return g;
    }
    // The strip's window id; empty while none is mapped.
    std::string stripWindow() {
        for (const std::string& id : visibleWindows())
            if (isStrip(id)) return id;
        return {};
    }
    // The strip: the mapped status window of the running Kaltro.
    std::optional<Geometry> strip() {
        std::string id = stripWindow();
        if (id.empty()) return std::nullopt;
        return geometry(id);
    }

    // A window as the X server shows it, eight bits per channel.
    std::string picture(const std::string& id) { return x({"/usr/bin/import", "-window", id, "-depth", "8", "rgb:-"}); }
    // Whether window `id` shows the same picture and place in two looks in a row: mapped, placed by the
    // window manager, laid out and drawn.
    bool settled(const std::string& id) {
        std::string last;
        return eventually([&] {
            const std::string shown = picture(id);
            const std::string now = x({"/usr/bin/xdotool", "getwindowgeometry", id}) + shown;
            const bool same = !shown.empty() && now == last;
            last = now;
            return same;
        });
    }
    // Does `action` until a window of its own (a pop-up, a dialog) is mapped, and waits until it has
    // settled; its id, empty if none came.
    std::string openWindow(const std::function<void()>& action) {
        const std::vector<std::string> before = visibleWindows();
        std::string opened;
        return sendUntil(action, [&] { return !(opened = shownSince(before)).empty(); }) && settled(opened)
                   ? opened
                   : std::string();
    }
    // A window shown now that was not among `before`; empty when there is none.
    std::string shownSince(const std::vector<std::string>& before) {
        for (const std::string& id : visibleWindows())
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        return {};
    }

    // A click amid the strip as it is now: its width follows what it shows.
    void clickStrip() {
        if (const std::optional<Geometry> bar = strip()) clickAt(bar->x + bar->width / 2, bar->y + 12);
    }

    // Shown windows of the running Kaltro, other than the strip and a monitor window (at least of
    // that window's minimum size), that hang below the strip `bar`.
    int panelsUnder(const Geometry& bar) {
        int count = 0;
        for (const std::string& id : visibleWindows()) {
            if (isStrip(id)) continue;
            Geometry panel = geometry(id);
            if (panel.width >= 850 && panel.height >= 620) continue;
            if (panel.y >= bar.y + bar.height && panel.x < bar.x + bar.width && panel.x + panel.width > bar.x) ++count;
        }
        return count;
    }
    // A monitor window: titled "Ostrel" and at least of the window's minimum size (the panel carries
    // the same title).
    bool isMonitorWindow(const std::string& id) {
        if (isStrip(id) || x({"/usr/bin/xdotool", "getwindowname", id}) != "Ostrel") return false;
        const Geometry window = geometry(id);
        return window.width >= 850 && window.height >= 620;
    }
    int monitorWindows() {
        const std::vector<std::string> windows = visibleWindows();
        return static_cast<int>(
            std::count_if(windows.begin(), windows.end(), [&](const std::string& id) { return isMonitorWindow(id); }));
    }
    // The shown monitor window's id; empty while none shows.
    std::string monitorWindow() {
        for (const std::string& id : visibleWindows())
            if (isMonitorWindow(id)) return id;
        return {};
    }

    // Whether `check` holds of every simulated fan and its profile.
    template <typename Check>
    bool everyFan(Check check) {
        return machine_->service().withMachine([&](sim::SimulatedMac& mac) {
            for (std::size_t i = 0; i < mac.fanCount(); ++i)
                if (!check(mac.fan(i), mac.profile().fans.at(i))) return false;
            return mac.fanCount() > 0;
        });
    }
    bool fansUnderTheSystem() {
        return everyFan([](const sim::FanView& fan, const sim::FanProfile&) { return !fan.manual; });
    }

    // The SMC reads the simulated Mac has answered so far.
    std::uint64_t smcReads() {
        return machine_->service().withMachine([](sim::SimulatedMac& mac) { return mac.smcCallCounts().read; });
    }

    // The simulated Mac's control tool.
    int ctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), OSTREL_MACHINE_CTL);
        return run(std::move(arguments)).exit;
    }

    // Pixels of a screen area by colour, read from the X server.
    struct Colours {
        int red = 0, white = 0, dark = 0, light = 0;
        // The panel's hover highlight, a notice's orange, a speed bar's green.
        int highlight = 0, orange = 0, green = 0;
    };
    Colours colours(const Geometry& area) {
        const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                                 std::to_string(area.x) + "+" + std::to_string(area.y);
        std::istringstream pixels(x({"/usr/bin/import", "-window", "root", "-crop", crop, "txt:-"}));
        Colours counted;
        for (std::string line; std::getline(pixels, line);) {
            auto hash = line.find('#');
            if (hash == std::string::npos || line[0] == '#') continue;
            // Eight or sixteen bits per channel, as the server's depth gives them.
            std::size_t digits = 0;
            while (hash + 1 + digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[hash + 1 + digits])))
                ++digits;
            const std::size_t width = digits >= 12 ? 4 : 2;
            if (digits < 3 * width) continue;
            const auto channel = [&](int index) {
                return std::stoi(line.substr(hash + 1 + index * width, 2), nullptr, 16);
            };
            const int r = channel(0), g = channel(1), b = channel(2);
            // Reddish, also where the text's edges blend into the dark bar.
            if (r > 140 && 2 * g < r && 2 * b < r) ++counted.red;
            if (r > 245 && g > 245 && b > 245) ++counted.white;
            if (r < 64 && g < 64 && b < 64) ++counted.dark;
            if (r > 160 && g > 160 && b > 160) ++counted.light;
            if (std::abs(r - 21) <= 6 && std::abs(g - 84) <= 6 && std::abs(b - 182) <= 6) ++counted.highlight;
            if (r > 200 && g > 90 && g < 190 && b < 90) ++counted.orange;
            if (g > 150 && r < 130 && b < 130) ++counted.green;
        }
        return counted;
    }

    std::unique_ptr<sim::testing::SocketMachine> machine_;
    testing::LaunchdStandIn standIn_{OSTREL_BROKER, OSTREL_LAUNCHCTL};
    // Variables of the programs the test starts, over the user's own.
    std::vector<std::string> environment_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t windowManager_ = -1;
    pid_t kaltro_ = -1;
    // The machine reports macOS 11 or 12: the older line of fan control and the AppKit path.
    bool olderLine_ = false;
};

} // namespace
} // namespace ostrel
