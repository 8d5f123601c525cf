/*
 * Runs the real login helper as a child process inside bundle trees built in a temporary folder,
 * and judges it by its exit code and by the process ids that opened applications append to a
 * record file. SetUp puts the record's path in the environment before anything is started, so that
 * a program opened by the helper can report back to the test. Each test builds its tree with
 * bundleTree, runs the helper with runProgram, then watches the record. TearDown ends the
 * processes by the ids in the record, so the record has to outlive them.
 */
#include "Platform/Process/Process.hpp"
#include "Tests/Support/Eventually.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::testing::eventually;
using ostrel::testing::holdsFor;

constexpr const char* testIdentifier = LOGIN_TEST_ID;

std::string infoPlist(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier +
           "</string>"
           "<key>CFBundleExecutable</key><string>Kaltro</string></dict></plist>\n";
}

// The mode is set explicitly so that the copy can be executed whatever the mode of the source
// file.
void copyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// Gives the program's exit code, or -1 when a signal ended it. A failed exec shows as 120, which
// no test here expects, so it can't pass for the helper's own 0 or 1.
int runProgram(const fs::path& program) {
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(120);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct LoginHelperTest : ::testing::Test {
    fs::path root;
    fs::path record;
    std::vector<pid_t> started;

    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/ostrel-login-XXXXXX";
        root = ::mkdtemp(pattern);
        record = root / "opened";
        ::setenv("OSTREL_FAKE_APP_RECORD", record.c_str(), 1);
    }
    void TearDown() override {
        // Applications opened by the helper are not children of this process, so they can be
        // killed but not waited for. One from `started` may be signalled twice; its id stays
        // reserved until waitpid collects it.
        for (pid_t pid : openedProcesses()) ::kill(pid, SIGKILL);
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(root);
    }

    // An application bundle at `app` with the fake program and the login item inside it, where it
    // belongs; returns the login item's program.
    fs::path bundleTree(const fs::path& app, const std::string& identifier = testIdentifier) {
        copyProgram(FAKE_APPLICATION, app / "Contents/MacOS/Kaltro");
        std::ofstream(app / "Contents/Info.plist") << infoPlist(identifier);
        const fs::path item = app / "Contents/Library/LoginItems/OstrelLogin.app";
        copyProgram(LOGIN_HELPER, item / "Contents/MacOS/OstrelLoginHelper");
        std::ofstream(item / "Contents/Info.plist") << infoPlist("com.morvatek.ostrel.loginhelper");
        return item / "Contents/MacOS/OstrelLoginHelper";
    }

    // A record that does not exist yet reads as an empty list, which is how "nothing was opened"
    // looks.
    std::vector<pid_t> openedProcesses() {
        std::vector<pid_t> pids;
        std::ifstream in(record);
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    // A timeout is not reported here: the list comes back as it is, and the caller's check of its
    // size fails.
    std::vector<pid_t> waitForOpened(std::size_t count) {
        eventually([&] { return openedProcesses().size() >= count; });
        return openedProcesses();
    }
};

TEST_F(LoginHelperTest, RefusesALoginItemOutOfPlace) {
    struct Case {
        const char* name;
        fs::path helper;
    };
    // A correct tree, needed only as the source of the stray copy. The first case merely names a
    // path, which is filled by copyProgram below; the other two trees are built while the table is
    // initialised.
    const fs::path inside = bundleTree(root / "Kaltro.app");
    const std::vector<Case> cases = {
        {"copy outside its bundle", root / "Applications/OstrelLoginHelper"},
        {"bundle not ending in .app", bundleTree(root / "Kaltro.bundle")},
        {"another identifier", bundleTree(root / "Other.app", "com.morvatek.other")},
    };
    copyProgram(inside, cases[0].helper);
    for (const auto& c : cases) EXPECT_EQ(runProgram(c.helper), 1) << c.name;
    // The record is watched for a while because an application opened by mistake could write its
    // id after the helper has exited.
    EXPECT_TRUE(holdsFor([&] { return openedProcesses().empty(); }, 100ms));
}

TEST_F(LoginHelperTest, ARunningApplicationIsLeftAlone) {
    const fs::path app = root / "Kaltro.app";
    const fs::path helper = bundleTree(app);
    pid_t running = ::fork();
    if (running == 0) {
        ::execl((app / "Contents/MacOS/Kaltro").c_str(), "Kaltro", static_cast<char*>(nullptr));
        ::_exit(120);
    }
    started.push_back(running);
    // The child is still a copy of the test program until exec succeeds. Its entry in the record
    // proves that the application is running before the helper looks for it.
    ASSERT_EQ(waitForOpened(1).size(), 1u);

    // Even from the wrong place: the running check comes first.
    const fs::path stray = root / "Applications/OstrelLoginHelper";
    copyProgram(helper, stray);
    EXPECT_EQ(runProgram(helper), 0);
    EXPECT_EQ(runProgram(stray), 0);
    // Comparing the whole list catches a second opening, which would append another id.
    EXPECT_TRUE(holdsFor([&] { return openedProcesses() == std::vector<pid_t>{running}; }, 200ms));
}

TEST_F(LoginHelperTest, OpensTheApplicationThatOutlivesIt) {
    const fs::path helper = bundleTree(root / "Kaltro.app");
    EXPECT_EQ(runProgram(helper), 0);
    auto opened = waitForOpened(1);
    ASSERT_EQ(opened.size(), 1u);
    // Signal 0 delivers nothing; it only asks whether the process exists.
    EXPECT_TRUE(holdsFor([&] { return ::kill(opened[0], 0) == 0; }, 100ms)) << "the application ended with the helper";
    // The record alone shows that some program wrote its id; the path shows that it was the copy
    // in this bundle.
    auto executable = ostrel::process::executablePath(opened[0]);
    ASSERT_TRUE(executable);
    EXPECT_EQ(*executable, root / "Kaltro.app/Contents/MacOS/Kaltro");
}

} // namespace
