/*
 * Checks the process queries against a real child, a sleep started under a chosen argv[0]. Child
 * waits in its constructor until the new program is visible and kills and reaps it in its
 * destructor, so tests can rely on the process being there in its scope and gone after it.
 */
#include "Platform/Process/Process.hpp"
#include "Tests/Support/Eventually.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <thread>

using namespace ostrel;

namespace {

// A child started under a long argv[0] that the kernel's command name would cut.
struct Child {
    pid_t pid = -1;
    explicit Child(const char* argv0) {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", argv0, "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until exec has replaced the forked image and laid out the new arguments (the
        // executable link changes first).
        ostrel::testing::eventually([&] {
            auto path = process::executablePath(pid);
            auto started = process::name(pid);
            return path && path->filename() == "sleep" && started && *started != "ProcessTests";
        });
    }
    // Killing is not enough: until waitpid collects it, the process remains as a zombie that still
    // accepts signals, and the checks for gone processes would fail.
    ~Child() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

} // namespace

TEST(Process, NamesComeFromArgvZeroNotTheShortCommandName) {
    Child child("/opt/Somewhere/OstrelUpdaterWithALongName");
    // The kernel keeps at most 15 characters of a command name, and here that would be "sleep".
    // The 26 characters expected can only come from argv[0], with its folder removed.
    EXPECT_EQ(process::name(child.pid), "OstrelUpdaterWithALongName");
    auto all = process::names();
    EXPECT_NE(std::find(all.begin(), all.end(), "OstrelUpdaterWithALongName"), all.end());
    EXPECT_EQ(process::executablePath(child.pid)->filename(), "sleep");
    auto ids = process::ids();
    // A binary search works only on sorted input, so this also relies on ids() returning ascending
    // order.
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), child.pid));
}

TEST(Process, StartTimeAndUsersOfARunningProcess) {
    Child child("sleeper");
    auto started = process::startTime(child.pid);
    ASSERT_TRUE(started);
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_LE(started->seconds, now + 1);
    // Adding 60 on the left avoids a subtraction on unsigned values. Together with the line above,
    // the start must lie between 60 seconds ago and one second ahead.
    EXPECT_GE(started->seconds + 60, now);
    EXPECT_LT(started->microseconds, 1'000'000u);
    EXPECT_EQ(process::startTime(child.pid), started) << "stable between reads";
    EXPECT_EQ(process::userIds(child.pid), (process::UserIds{::getuid(), ::geteuid()}));
}

TEST(Process, SignalsAndGoneProcesses) {
    // Declared outside the block so that the number can still be queried after the child is gone.
    pid_t pid;
    {
        Child child("short-lived");
        pid = child.pid;
        // Signal 0 delivers nothing and only tests whether the process can be signalled.
        EXPECT_EQ(process::sendSignal(pid, 0), 0);
    }
    EXPECT_EQ(process::sendSignal(pid, 0), ESRCH);
    EXPECT_EQ(process::name(pid), std::nullopt);
    EXPECT_EQ(process::startTime(pid), std::nullopt);
    EXPECT_EQ(process::userIds(pid), std::nullopt);
    // To kill, a pid of 0 means the caller's own group, so passing it on would end this test
    // program. It has to be refused with EINVAL first.
    EXPECT_EQ(process::sendSignal(0, SIGTERM), EINVAL) << "never a whole process group";
}
