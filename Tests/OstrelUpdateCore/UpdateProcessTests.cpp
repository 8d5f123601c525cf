/*
 * Checks how the updater runs outside tools, and how it repairs text that is not valid UTF-8.
 * Short shell scripts provoke each way a run can end: success, a failing exit status, too much
 * output, a timeout, a failed launch and a lost exit status. The tests tell these apart by
 * exception type and reason, and look in /tmp to see that no output file stays behind.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Tests/Support/Eventually.hpp"

namespace ostrel {
namespace {

// Returns the script's output; a failing script throws, so tests of failures call it inside a try
// block or EXPECT_THROW. The timeout is in seconds.
std::string sh(const std::string& script, double timeout = 10) {
    return UpdateProcess::run("/bin/sh", {"-c", script}, timeout);
}

// Output files are named by a bare UUID directly in /tmp (the tests run as root or with TMPDIR unset).
std::set<std::string> outputFiles() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        auto name = entry.path().filename().string();
        if (update::isUUID(name)) names.insert(name);
    }
    return names;
}

TEST(UpdateProcess, ReturnsCombinedOutputOfBothStreams) {
    EXPECT_EQ(sh("true"), "");
    EXPECT_EQ(sh("printf out; printf err >&2; printf more"), "outerrmore");
}

TEST(UpdateProcess, FailureCarriesToolStatusAndRepairedTail) {
    struct Case {
        std::string script;
        int status;
        std::string tail;
    };
    const std::string r = "\xEF\xBF\xBD";
    // In the second case 2 + 2047 bytes are written, one more than the 2048 kept, so the first
    // byte of the character is lost. The repair follows the cut: its three-byte replacement makes
    // the tail 2050 bytes long.
    const std::vector<Case> cases{
        // 5000 bytes: the last 2048 are kept.
        {"head -c 2952 /dev/zero | tr '\\0' b; head -c 2048 /dev/zero | tr '\\0' c; exit 3", 3, std::string(2048, 'c')},
        // The cut falls inside "é": its lone second byte becomes one replacement character.
        {"printf '\\303\\251'; head -c 2047 /dev/zero | tr '\\0' a; exit 4", 4, r + std::string(2047, 'a')},
        {"printf 'x\\251y' >&2; exit 5", 5, "x" + r + "y"},
    };
    for (const auto& c : cases) {
        try {
            UpdateProcess::run("/bin/sh", {"-c", c.script}, 10);
            FAIL() << c.script;
        } catch (const UpdateProcessFailure& failure) {
            // The last part of the path, not the whole path.
            EXPECT_EQ(failure.tool(), "sh");
            EXPECT_EQ(failure.status(), c.status);
            EXPECT_STREQ(failure.what(), "An update verification step could not be completed.");
            EXPECT_EQ(failure.diagnosticTail(), c.tail);
        }
    }
}

TEST(UpdateProcess, RefusesTwoMillionBytesOfOutputWhateverTheExitStatus) {
    EXPECT_EQ(sh("head -c 1999999 /dev/zero | tr '\\0' z").size(), 1'999'999u);
    // Exactly 2,000,000 bytes is already too many. In the second script the size is reported
    // although the tool also failed with status 1.
    for (const char* script : {"head -c 2000000 /dev/zero", "head -c 2000000 /dev/zero; exit 1"}) {
        try {
            sh(script);
            FAIL() << script;
        } catch (const UpdateFailure& failure) {
            EXPECT_EQ(failure.reason(), "Update metadata is too large.");
        }
    }
}

TEST(UpdateProcess, KillsAToolThatOutlivesItsLimit) {
    // Zero and negative limits expire at once; they do not mean unlimited.
    for (double limit : {0.3, 0.0, -1.0}) {
        double started = Clock::system().uptime();
        try {
            // With exec, sleep takes the place of the shell, so the process that gets killed is
            // the one that is waiting and no grandchild is left running.
            sh("echo started; exec sleep 30", limit);
            FAIL() << limit;
        } catch (const UpdateFailure& failure) {
            EXPECT_EQ(failure.reason(), "Update verification timed out.");
        }
        // Far below the 30 seconds of the sleep, so a runner that waited for the tool to finish
        // would fail here.
        EXPECT_LT(Clock::system().uptime() - started, 5.0);
    }
}

TEST(UpdateProcess, LaunchErrorIsThePlatformsAndLeavesNoOutputFile) {
    // Names that were there beforehand are not counted as leaks.
    auto before = outputFiles();
    EXPECT_THROW(UpdateProcess::run("/nonexistent/tool", {}, 1), std::system_error);
    EXPECT_THROW(sh("exit 2"), UpdateProcessFailure);
    EXPECT_THROW(sh("sleep 5", 0.1), UpdateFailure);
    EXPECT_EQ(sh("echo ok"), "ok\n");
    // Other test processes may run tools at the same time: their output files come and go,
    // while a leaked one stays. Wait for a moment without newcomers.
    std::set<std::string> leftovers;
    ostrel::testing::eventually([&] {
        leftovers.clear();
        for (const auto& name : outputFiles())
            if (!before.count(name)) leftovers.insert(name);
        return leftovers.empty();
    });
    EXPECT_TRUE(leftovers.empty());
}

TEST(UpdateProcess, AStatusTakenElsewhereIsNoSuccess) {
    // With SIGCHLD ignored the kernel reaps the child itself and its exit status is lost.
    auto previous = std::signal(SIGCHLD, SIG_IGN);
    // The child's status 3 cannot be fetched, and the resulting wait error must be reported
    // instead of being taken for an exit status of 0.
    EXPECT_THROW(sh("exit 3"), std::system_error);
    // The setting holds for the whole process, so leaving it would break every later test that
    // waits for a child.
    std::signal(SIGCHLD, previous);
}

TEST(UpdateSupport, RepairsIllFormedUTF8PerMaximalSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // A truncated but valid beginning such as E2 82 becomes one replacement character. Bytes that
    // cannot continue each other are replaced singly: C0 AF gives two, the surrogate ED A0 80
    // three, and F4 90 80 80, which lies beyond U+10FFFF, four.
    for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                           {"\xE2\x82\xAC", "\xE2\x82\xAC"},
                                           {"\xE2\x82", r},
                                           {"\xE2\x82x", r + "x"},
                                           {"\xC0\xAF", r + r},
                                           {"\xED\xA0\x80", r + r + r},
                                           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                                           {"\xF4\x90\x80\x80", r + r + r + r},
                                           {"\xFF", r}})
        EXPECT_EQ(update::repairUTF8(c.in), c.out) << c.in;
}

} // namespace
} // namespace ostrel
