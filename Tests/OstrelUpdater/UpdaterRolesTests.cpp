/*
 * Drives the updater's command line end to end and checks the exit status, the printed text, the
 * service calls and the files left behind. The arguments go through `Updater::run` with a state
 * rooted in a temporary folder and with `FakeServices`, which records operations instead of
 * performing them. Checks that depend on user ids run in a forked child that reports back through
 * a pipe. The later fixture skips the command line and hands exceptions straight to
 * `Updater::fail`, because what happens there depends on earlier state: the owned stage, the
 * clock, a result already on disk and a paused helper.
 */
#include <filesystem>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OstrelUpdater/Updater.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Tests/Support/SignedBundles.hpp"
#include "UpdaterTestSupport.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeServices;
using testing::TempFolder;

// A folder name of the form the guard role accepts; `rootPath` places it under the update root.
const std::string stageName = "transaction-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Every path below `folder`, to prove that a refused request wrote nothing.
std::vector<std::string> tree(const fs::path& folder) {
    // Directory iteration has no defined order, so the paths are sorted to let two snapshots be
    // compared with `==`.
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The -1 default is what `runAs` returns when the child reported nothing, and it differs from the
// 0 and 1 that the tests expect.
struct Outcome {
    int status = -1;
    std::string out, err;
};

class UpdaterRoles : public ::testing::Test {
protected:
    // Declared first because `state_` builds its layout from this folder's path during
    // construction.
    TempFolder folder_;
    UpdaterState state_{testing::layoutIn(folder_.path())};
    FakeServices services_;

    // Uses the fixture's own state and services, so calls and settings from one run are still
    // there for the next within a test.
    Outcome run(const std::vector<std::string>& arguments) {
        std::ostringstream out, err;
        int status = Updater::run(arguments, state_, services_, out, err);
        return {status, out.str(), err.str()};
    }

    // Runs the updater in a child with the given real and effective user ids.
    Outcome runAs(uid_t real, uid_t effective, const std::vector<std::string>& arguments) {
        int pipes[2];
        EXPECT_EQ(::pipe(pipes), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pipes[0]);
            // The groups go first, since a process that has given up root may no longer change
            // them. Moving to another id needs root to begin with; if either call fails, the child
            // leaves with 90 and writes nothing, which the parent sees as status -1.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(real, effective, effective) != 0) ::_exit(90);
            auto outcome = run(arguments);
            // One line for the status, then the error text: status 1 with the text "x\n" travels
            // as "1\nx\n". Standard output is not carried, and calls recorded in the child's copy
            // of `services_` stay in the child.
            std::string report = std::to_string(outcome.status) + "\n" + outcome.err;
            ssize_t ignored = ::write(pipes[1], report.data(), report.size());
            (void)ignored;
            ::_exit(0);
        }
        ::close(pipes[1]);
        std::string report;
        char buffer[512];
        // Ends at end of file, which comes once no process holds the write end. That is why the
        // parent closes its own copy first; otherwise this loop would wait forever.
        for (ssize_t n; (n = ::read(pipes[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
        ::close(pipes[0]);
        ::waitpid(child, nullptr, 0);
        auto newline = report.find('\n');
        if (newline == std::string::npos) return {};
        // Splits at the first newline only, so newlines inside the error text survive.
        return {std::stoi(report.substr(0, newline)), "", report.substr(newline + 1)};
    }
};

// The guard lines probe the parent process id: 1, 0, a negative number, trailing letters, and
// 2147483648, which is one more than a signed 32-bit integer holds. The others have a missing
// argument, an unknown role or a malformed value.
TEST_F(UpdaterRoles, CommandLinesOutsideTheRolesAreRefusedWithNothingWritten) {
    const std::string stage = state_.rootPath(stageName);
    const std::vector<std::vector<std::string>> lines{
        {"OstrelUpdater"},
        {"OstrelUpdater", "--guard", stage, "1"},
        {"OstrelUpdater", "--guard", stage, "0"},
        {"OstrelUpdater", "--guard", stage, "-4"},
        {"OstrelUpdater", "--guard", stage, "4x"},
        {"OstrelUpdater", "--guard", stage, "2147483648"},
        {"OstrelUpdater", "--guard", stage},
        {"OstrelUpdater", "--bogus"},
        {"OstrelUpdater", "--install", "/tmp/Ostrel.app", "91", "0", "0"},
        {"OstrelUpdater", "--verify", "/tmp/Ostrel.app", "ninety"},
        {"OstrelUpdater", "--check-original85", ""},
    };
    const auto before = tree(folder_.path());
    for (const auto& line : lines) {
        auto outcome = run(line);
        EXPECT_EQ(outcome.status, 1) << line.size();
        EXPECT_EQ(outcome.err, std::string(Updater::invalidRequest) + "\n") << line.back();
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(tree(folder_.path()), before);
    // The refusal has to come before any service operation, not only before any write.
    EXPECT_TRUE(services_.calls.empty());
}

// The trailing slash and the plus sign are normalised before the guardian is called: `stage/` and
// "+4242" arrive as `stage` and 4242.
TEST_F(UpdaterRoles, GuardRoleRunsTheGuardianForTheStageAndParent) {
    const std::string stage = state_.rootPath(stageName);
    auto outcome = run({"OstrelUpdater", "--guard", stage + "/", "+4242"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(services_.calls, std::vector<std::string>{"guardian " + stage + " 4242"});

    // The fake throws an `UpdateFailure` whose message is the recorded call itself, so the same
    // string is expected on the error stream, with status 1.
    services_.failing.insert("guardian " + stage + " 4242");
    outcome = run({"OstrelUpdater", "--guard", stage, "4242"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "guardian " + stage + " 4242\n");
}

// Needs to start as root, because `runAs` switches ids. The second pair, real 65534 with effective
// 0, shows that effective root alone is not enough.
TEST_F(UpdaterRoles, InstallAndGuardNeedRealAndEffectiveRoot) {
    const std::string sentence = std::string(Updater::authorizationRequired) + "\n";
    const std::vector<std::string> guard{"OstrelUpdater", "--guard", state_.rootPath(stageName), "4242"};
    // An ordinary user, and a copy that carries the setuid bit (effective root, real user).
    for (auto [real, effective] : {std::pair<uid_t, uid_t>{65534, 65534}, {65534, 0}}) {
        auto outcome = runAs(real, effective, guard);
        EXPECT_EQ(outcome.status, 1) << real << "/" << effective;
        EXPECT_EQ(outcome.err, sentence);
        // Root gets the invalid request sentence for this malformed verify line. Here the
        // authorization sentence is expected, so the missing privilege is reported ahead of the
        // bad argument.
        outcome = runAs(real, effective, {"OstrelUpdater", "--verify", "/tmp/x", "ninety"});
        EXPECT_EQ(outcome.err, sentence);
    }
}

TEST_F(UpdaterRoles, VerifyPrintsTheSortedSummaryForAnyUser) {
    testing::SignedBundles bundles(folder_.path() / "keys");
    bundle::BundleContents contents;
    contents.build = "91";
    contents.version = "2.3";
    const std::string update = bundles.make("update", contents);
    // The bundle is signed with keys made for this test, so the layout must carry the matching
    // checks before verification can succeed.
    state_.layout.checks = bundles.checks();

    auto outcome = run({"OstrelUpdater", "--verify", update, "91"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.back(), '\n');
    auto summary = json::parse(outcome.out);
    EXPECT_EQ(summary["build"], 91);
    EXPECT_EQ(summary["version"], "2.3");
    EXPECT_EQ(summary["requiresNotarization"], true);
    EXPECT_EQ(summary["files"].size(), UpdateTree::hashes(update).size());
    // Pins the raw text, which parsing would hide: no spaces, and "build" ahead of "files".
    EXPECT_EQ(outcome.out.find("{\"build\":91,\"files\":{"), 0u);

    outcome = run({"OstrelUpdater", "--verify", update, "92"});
    EXPECT_EQ(outcome.status, 1);
    // Covers both runs above: neither the accepted build 91 nor the refused 92 leaves anything in
    // the update root.
    EXPECT_EQ(tree(state_.rootDirectory).size(), 0u);
}

// Adds an owned stage and a clock fixed at 10,000 seconds, so that the age of a published result
// is exact.
class FailurePath : public UpdaterRoles {
protected:
    std::string stage_ = state_.rootPath(stageName);
    std::string result_ = state_.rootPath("last-result.json");

    void SetUp() override {
        fs::create_directory(stage_);
        ::chmod(stage_.c_str(), 0700);
        // Failure records are written only into an owned stage; without this, no
        // terminal-error.json would appear.
        state_.ownedStage = stage_;
        state_.now = [] { return 10'000.0; };
    }
};

// With the clock at 10,000, the ages give results stamped 9998.5 and 10,000, which stand, and
// 9997, which is replaced. Age -100 means a stamp of 10,100, in the future, and that is replaced
// too rather than counted as recent.
TEST_F(FailurePath, AResultPublishedInTheLastTwoSecondsStandsAndOthersBecomeFailed) {
    struct Case {
        double age;
        bool kept;
    };
    for (auto c : {Case{1.5, true}, Case{0, true}, Case{3, false}, Case{-100, false}}) {
        state_.writeRecord(result_, {{"status", "installed"}, {"at", 10'000.0 - c.age}}, 0644);
        std::ostringstream err;
        EXPECT_EQ(Updater::fail(std::make_exception_ptr(UpdateFailure("The running app changed.")), state_, services_,
                                err),
                  1);
        EXPECT_EQ(err.str(), "The running app changed.\n");
        auto result = state_.load(result_);
        if (c.kept) EXPECT_EQ(result["status"], "installed") << c.age;
        else
            EXPECT_EQ(result,
                      json::Json({{"status", "failed"}, {"message", "The running app changed."}, {"at", 10'000.0}}))
                << c.age;
        // The error record is written to the stage whether or not the published result was kept.
        EXPECT_EQ(state_.load(stage_ + "/terminal-error.json")["phase"], "request");
    }
}

// A rollback published "rolled-back", then its reopen took longer than two seconds and the install
// failed: the result stays the rollback's.
TEST_F(FailurePath, AResultThisProcessPublishedStandsHoweverOld) {
    // Publishing through `state_` is what matters here. At 10,030 the result is 30 seconds old, so
    // its time stamp alone would have it replaced.
    state_.publishCompletion(stage_, {{"status", "rolled-back"}, {"build", 90}, {"at", 10'000.0}});
    state_.now = [] { return 10'030.0; };
    std::ostringstream err;
    EXPECT_EQ(Updater::fail(std::make_exception_ptr(UpdateFailure("x")), state_, services_, err), 1);
    EXPECT_EQ(state_.load(result_)["status"], "rolled-back");
}

// `fail` resumes the helper when `ownStoppedHelper` is set; with `hotTransaction` set it must make
// no service call at all.
TEST_F(FailurePath, ADaemonThisProcessPausedIsResumedUnlessTheTransferIsHot) {
    std::ostringstream err;
    state_.ownStoppedHelper = true;
    Updater::fail(std::make_exception_ptr(UpdateFailure("x")), state_, services_, err);
    EXPECT_EQ(services_.calls, std::vector<std::string>{"resumeHelper"});

    // The recorder accumulates, so the first call is dropped before the second failure is judged.
    services_.calls.clear();
    state_.hotTransaction = true;
    Updater::fail(std::make_exception_ptr(UpdateFailure("x")), state_, services_, err);
    EXPECT_TRUE(services_.calls.empty());
}

} // namespace
} // namespace ostrel
