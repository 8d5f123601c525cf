/*
 * Runs AdministratorCommand with small shell scripts in the place of pkexec, written into a folder
 * that the fixture makes and removes around each test. A script leaves what it saw in a file
 * there, and the test reads that file once run has returned, so run has to wait for the program to
 * end. The outcome follows from the script's exit status, or from the program not starting at all.
 */
#include "Platform/Authorization/AdministratorCommand.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using Outcome = AdministratorCommand::Outcome;

struct AdministratorCommandTest : ::testing::Test {
    fs::path folder = fs::temp_directory_path() / ("administrator-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }

    // A stand-in for pkexec that records its arguments, one per line, and exits with `status`.
    fs::path fakePkexec(int status, fs::perms permissions = fs::perms(0755)) {
        // The status is part of the name, so a second call with the same status writes over the
        // first script.
        fs::path program = folder / ("pkexec-" + std::to_string(status));
        // The stream is a temporary and closes at the end of the statement. Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                      (folder / "arguments").string() + "'\nexit " + std::to_string(status) + "\n";
        fs::permissions(program, permissions);
        return program;
    }
};

TEST_F(AdministratorCommandTest, ExitStatusesAndMissingProgram) {
    struct Case {
        const char* name;
        int status;
        Outcome expected;
    };
    for (const Case& c : std::vector<Case>{{"granted", 0, Outcome::succeeded},
                                           {"dismissed", 126, Outcome::notAuthorized},
                                           {"not authorized", 127, Outcome::notAuthorized},
                                           {"other failure", 1, Outcome::notAuthorized}})
        EXPECT_EQ(AdministratorCommand::run("true", fakePkexec(c.status)), c.expected) << c.name;

    EXPECT_EQ(AdministratorCommand::run("true", (folder / "missing").string()), Outcome::notStarted);
    // pkexec-0 is left executable by the first case above, so it is the new mode 0644 that makes
    // the start fail.
    EXPECT_EQ(AdministratorCommand::run("true", fakePkexec(0, fs::perms(0644))), Outcome::notStarted);
}

TEST_F(AdministratorCommandTest, CommandReachesTheShellAsOneArgument) {
    // Quotes, backslashes, a variable and backquotes would come out changed if a shell expanded
    // them on the way.
    const std::string command = "/bin/echo \"it's\" \\\\ $HOME `x` && true";
    ASSERT_EQ(AdministratorCommand::run(command, fakePkexec(0)), Outcome::succeeded);
    std::ifstream in(folder / "arguments");
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded, "/bin/sh\n-c\n" + command + "\n");
}

// The caller's threads block SIGTERM for their signal sources; the root job must still be stoppable.
TEST_F(AdministratorCommandTest, TheCommandStartsWithNoSignalBlocked) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const fs::path program = folder / "pkexec-mask";
    // The mask is inherited through fork and exec, so grep sees the one the script started with.
    std::ofstream(program) << "#!/bin/sh\n/bin/grep '^SigBlk' /proc/self/status > '" + (folder / "mask").string() + "'\n";
    fs::permissions(program, fs::perms(0755));
    const Outcome outcome = AdministratorCommand::run("true", program.string());
    // Restored before the assertion, which returns on failure and would leave the signals blocked
    // for later tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_EQ(outcome, Outcome::succeeded);
    std::ifstream in(folder / "mask");
    std::string mask((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With SIGINT (2) and SIGTERM (15) still blocked the mask would end in 4002.
    EXPECT_EQ(mask, "SigBlk:\t0000000000000000\n");
}

} // namespace
} // namespace ostrel::platform
