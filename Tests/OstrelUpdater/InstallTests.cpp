#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdater/Install.hpp"
#include "OstrelUpdater/Rollback.hpp"
#include "OstrelUpdater/Updater.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Process/Process.hpp"
#include "Tests/Support/ChildProcesses.hpp"
#include "Tests/Support/SignedBundles.hpp"
#include "UpdaterTestSupport.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeServices;
using testing::slurp;
using testing::TempFolder;

// A fanless Mac (the fake reader), an installed build 90 and an update to build 91 that changes a
// file, drops one and adds one. The guardian is the fake guardian program, signed as the updater.
// An install may return with its guardian, a child of this process, still running: the fixture ends
// it before it removes the folders it writes into.
class InstallFixture : public ::testing::Test {
protected:
    TempFolder folder_;
    testing::SignedBundles bundles_{folder_.path() / "keys"};
    UpdaterState state_{testing::layoutIn(folder_.path())};
    FakeServices services_;
    std::string installed_, update_;
    DigestMap oldFiles_, newFiles_;
    double clock_ = 0;
    std::vector<std::string> labels_;
    std::string throwAt_;

    void SetUp() override {
        bundle::BundleContents installed;
        installed.build = "90";
        installed.version = "2.2";
        installed.updater = FAKE_GUARDIAN;
        installed.extraFiles = {{"Contents/Resources/kept.txt", "kept"},
                                {"Contents/Resources/dropped.txt", "old"},
                                {"Contents/Resources/changed.txt", "before"}};
        installed_ = bundles_.make("installed", installed);
        bundle::BundleContents next = installed;
        next.build = "91";
        next.version = "2.3";
        next.extraFiles = {{"Contents/Resources/kept.txt", "kept"},
                           {"Contents/Resources/added.txt", "new"},
                           {"Contents/Resources/changed.txt", "after"}};
        update_ = bundles_.make("update", next);
        fs::copy(installed_, state_.app, fs::copy_options::recursive);
        oldFiles_ = UpdateTree::hashes(state_.app);
        newFiles_ = UpdateTree::hashes(update_);

        state_.layout.checks = bundles_.checks();
        state_.layout.image = state_.app + "/Contents/MacOS/OstrelUpdater";
        const std::string image = state_.layout.image;
        const auto store = bundles_.store();
        state_.layout.checkSelf = [image, store](const codesigning::Requirement& requirement) {
            return codesigning::validateStatic(image, requirement, store);
        };
        // A clock ten times faster than real time: the guardian, a real process, still gets a real
        // second to start before the 10-second confirmation ends, even on a loaded machine.
        state_.uptime = [this] { return clock_; };
        state_.pause = [this](double seconds) {
            clock_ += seconds;
            ::usleep(static_cast<useconds_t>(seconds * 100'000));
        };
        state_.reached = [this](const std::string& label) {
            labels_.push_back(label);
            if (label == throwAt_) throw UpdateFailure("Injected failure.");
        };
        tool("exit 3");
        ::unsetenv("OSTREL_TEST_TEMPERATURE");
    }

    void TearDown() override { testing::endChildProcesses(); }

    // Back to build 90 with an empty update root and a new state, as for a new test.
    void reset() {
        testing::endChildProcesses();
        fs::remove_all(state_.app);
        fs::remove_all(state_.rootDirectory);
        state_ = UpdaterState(testing::layoutIn(folder_.path()));
        services_ = FakeServices();
        labels_.clear();
        clock_ = 0;
        fs::remove_all(folder_.path() / "keys/update");
        SetUp();
    }

    void tool(const std::string& body) {
        std::ofstream(state_.layout.launchctl) << "#!/bin/sh\n" << body << "\n";
        ::chmod(state_.layout.launchctl.c_str(), 0755);
    }

    std::string install(std::int64_t build = 91, std::int32_t guiPID = 0) {
        try {
            Install::install(state_, services_, {update_, build, guiPID, 501, false});
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    json::Json result() { return state_.load(state_.rootPath("last-result.json")); }
    std::string stage() { return state_.load(state_.rootPath("active.json"))["stage"]; }
    bool busy() { return state_.load(state_.rootPath("status.json"))["updating"]; }
    bool contains(const std::string& call) {
        return std::find(services_.calls.begin(), services_.calls.end(), call) != services_.calls.end();
    }
    bool leftovers() {
        for (const auto& entry : fs::recursive_directory_iterator(folder_.path()))
            if (entry.path().filename().string().rfind(".ostrel-update-", 0) == 0) return true;
        return false;
    }

    // Installs in a child until a label that contains `label`, then kills the installer and its
    // guardian there, as a power loss would. Returns the stage they left once the guardian runs no
    // more, or nothing when the install never got there.
    std::string abandonAt(const std::string& label) {
        pid_t child = ::fork();
        if (child == 0) {
            state_.reached = [&](const std::string& reached) {
                if (reached.find(label) == std::string::npos) return;
                auto owners = state_.load(stage() + "/processes.json");
                ::kill(owners["guardian"]["pid"].get<pid_t>(), SIGKILL);
                ::_exit(9);
            };
            install();
            // The label never came: this child's guardian may still run, and must not outlive it.
            testing::endChildProcesses();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 9) return "";
        const std::string abandoned = stage();
        const auto guardian = state_.load(abandoned + "/processes.json")["guardian"]["pid"].get<pid_t>();
        // Killed: gone, or a zombie until its new parent reaps it.
        auto runs = [guardian] {
            const std::optional<testing::ProcessStat> stat = testing::processStat(guardian);
            return stat && stat->state != 'Z' && stat->state != 'X';
        };
        for (int i = 0; runs() && i < 3000; ++i) ::usleep(10'000);
        return runs() ? "" : abandoned;
    }
};

TEST_F(InstallFixture, PlainInstallCommitsPublishesAndKeepsInstalledWhenReopenFails) {
    EXPECT_EQ(install(), "");
    EXPECT_EQ(UpdateTree::hashes(state_.app), newFiles_);
    auto published = result();
    EXPECT_EQ(published["status"], "installed");
    EXPECT_EQ(published["build"], 91);
    EXPECT_EQ(published["version"], "2.3");
    EXPECT_EQ(published["passiveCooling"], true);
    EXPECT_FALSE(published.contains("message"));
    EXPECT_FALSE(busy());
    EXPECT_EQ(state_.readState(stage()), "committed");
    EXPECT_EQ(slurp(stage() + "/command"), "done");
    // The reopen failed: kept in the stage, never turned into a failed result.
    EXPECT_EQ(state_.load(stage() + "/terminal-error.json")["phase"], "handoff");
    for (auto name : {"identity-before-anchor.json", "identity-after-anchor.json"})
        EXPECT_EQ(state_.load(stage() + "/" + name)["valid"], 0) << name;
    EXPECT_EQ(slurp(state_.rootPath("OstrelUpdater")), slurp(update_ + "/Contents/MacOS/OstrelUpdater"));
    // The guardian runs the image that runs, not the path it was started from.
    EXPECT_EQ(slurp(stage() + "/OstrelUpdater"), slurp(state_.layout.image));
    auto journal = state_.load(stage() + "/journal.json");
    EXPECT_EQ(journal["oldBuild"], 90);
    EXPECT_EQ(journal["newBuild"], 91);
    EXPECT_EQ(journal["nativeSystemOnly"], state_.nativeSystemOnly);
    EXPECT_EQ(journal["newPaths"].size(), newFiles_.size());
    EXPECT_FALSE(leftovers());
    EXPECT_TRUE(contains("stopForProtectedSwap(rotation)"));
    EXPECT_TRUE(contains("handoff 91"));
    // A fanless Mac: the daemon is never paused or restarted.
    EXPECT_FALSE(contains("pauseHelperForInsurance"));
    EXPECT_FALSE(contains("restartHelper"));

    // The same build again is refused once staged, and the installed update stays.
    EXPECT_EQ(install(), Install::notNewer);
    EXPECT_EQ(UpdateTree::hashes(state_.app), newFiles_);
}

TEST_F(InstallFixture, AHotMacIsCancelledWithNoApplicationFileChanged) {
    ::setenv("OSTREL_TEST_TEMPERATURE", "82", 1);
    EXPECT_EQ(install(), Install::coolDown);
    ::unsetenv("OSTREL_TEST_TEMPERATURE");
    EXPECT_EQ(UpdateTree::hashes(state_.app), oldFiles_);
    EXPECT_EQ(result()["status"], "cancelled");
    EXPECT_EQ(result()["message"], Install::coolDown);
    EXPECT_EQ(result()["build"], 90);
    EXPECT_EQ(state_.readState(stage()), "cancelled");
    EXPECT_EQ(state_.load(stage() + "/failure.json")["phase"], "cooling-protection");
    EXPECT_FALSE(busy());
    EXPECT_TRUE(contains("handoff 90"));
    // Cancelled is final: the next install may start.
    EXPECT_EQ(install(), "");
    EXPECT_EQ(UpdateTree::hashes(state_.app), newFiles_);
}

TEST_F(InstallFixture, AnApplicationIdOfAnotherProgramIsNeverSignalled) {
    pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    EXPECT_EQ(install(91, other), Install::appChanged);
    EXPECT_EQ(::kill(other, 0), 0) << "the other program still runs";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(UpdateTree::hashes(state_.app), oldFiles_);
    EXPECT_EQ(result()["status"], "cancelled");
    EXPECT_EQ(result()["message"], Install::appChanged);
}

TEST_F(InstallFixture, AFailureAtEveryCheckpointEndsInOneBuildOrTheOther) {
    ASSERT_EQ(install(), "");
    const auto dryRun = labels_;
    const auto applying = std::find(dryRun.begin(), dryRun.end(), "applying");
    const auto committed = std::find(dryRun.begin(), dryRun.end(), "committed");
    ASSERT_NE(applying, dryRun.end());
    ASSERT_NE(committed, dryRun.end());
    ASSERT_GT(committed - applying, 5) << "the file replacement reports its steps";

    for (auto label = dryRun.begin(); label != dryRun.end(); ++label) {
        reset();
        throwAt_ = *label;
        const std::string error = install();
        if (label < applying) {
            EXPECT_EQ(UpdateTree::hashes(state_.app), oldFiles_) << *label;
            if (fs::exists(state_.rootPath("last-result.json"))) {
                EXPECT_EQ(result()["status"], "cancelled") << *label;
            }
        } else if (label < committed) {
            EXPECT_EQ(UpdateTree::hashes(state_.app), oldFiles_) << *label;
            EXPECT_EQ(result()["status"], "rolled-back") << *label;
            EXPECT_EQ(result()["build"], 90) << *label;
            EXPECT_EQ(result()["message"], Rollback::restoredMessage) << *label;
            EXPECT_EQ(state_.readState(stage()), "rolled-back") << *label;
        } else {
            // Past the commit the update stands.
            EXPECT_EQ(UpdateTree::hashes(state_.app), newFiles_) << *label;
            EXPECT_EQ(state_.readState(stage()), "committed") << *label;
        }
        EXPECT_FALSE(leftovers()) << *label;
    }
}

// 2^32 + 91 names no build 91: the request is refused before anything is staged, paused or swapped.
TEST_F(InstallFixture, ARequestForABuildPast32BitsIsRefusedBeforeStaging) {
    EXPECT_EQ(install(4'294'967'387), UpdateSignature::identityInvalid);
    EXPECT_EQ(UpdateTree::hashes(state_.app), oldFiles_);
    EXPECT_TRUE(fs::is_empty(state_.rootDirectory));
    EXPECT_FALSE(state_.ownedStage.has_value());
    EXPECT_FALSE(contains("pauseHelperForInsurance"));
    EXPECT_FALSE(contains("stopForProtectedSwap(rotation)"));
    EXPECT_FALSE(contains("maxInsurance"));
}

TEST_F(InstallFixture, ASecondInstallWhileTheLockIsHeldWritesNothing) {
    int lock = ::open(state_.layout.lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    pid_t child = ::fork();
    if (child == 0) ::_exit(install() == Install::anotherRunning && fs::is_empty(state_.rootDirectory) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(lock);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(InstallFixture, AnUnfinishedStageBlocksLaterInstallsWhileItsOwnersRun) {
    const std::string earlier = state_.rootPath("transaction-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    fs::create_directory(earlier);
    ::chmod(earlier.c_str(), 0700);
    state_.writeRecord(state_.rootPath("active.json"), {{"stage", earlier}}, 0600);
    // No state file reads "unknown"; no owners record proves nothing about its owners.
    EXPECT_EQ(install(), Install::needsRecovery);
    EXPECT_EQ(UpdateTree::hashes(state_.app), oldFiles_);
    // Owners still running (this very process).
    state_.state(earlier, "applying");
    state_.writeRecord(earlier + "/processes.json",
                       {{"installer",
                         {{"pid", ::getpid()},
                          {"startSeconds", process::startTime(::getpid())->seconds},
                          {"startMicroseconds", process::startTime(::getpid())->microseconds}}}},
                       0600);
    EXPECT_EQ(install(), Install::needsRecovery);
}

// An installer and its guardian both killed at a checkpoint (as by power loss): the next install
// recovers that stage first, as the guardian would have, then goes on.
TEST_F(InstallFixture, AStageLeftByAKilledInstallerAndGuardianIsRecoveredByTheNextInstall) {
    struct Case {
        std::string label;
        std::string afterwards; // state of the abandoned stage after the next install
    };
    for (const auto& c : {Case{"Contents/Resources/changed.txt", "rolled-back"}, Case{"committed", "committed"}}) {
        reset();
        const std::string abandoned = abandonAt(c.label);
        ASSERT_NE(abandoned, "") << c.label;
        ASSERT_FALSE(UpdateRecovery::isTerminal(state_.readState(abandoned)) && c.afterwards != "committed");

        const std::string error = install();
        EXPECT_EQ(state_.readState(abandoned), c.afterwards) << c.label;
        if (c.afterwards == "rolled-back") {
            EXPECT_EQ(error, "") << c.label;
            EXPECT_EQ(UpdateTree::hashes(state_.app), newFiles_);
            EXPECT_NE(stage(), abandoned);
            EXPECT_EQ(result()["status"], "installed");
        } else {
            // Committed but never published: finished as retained; then the same build is not newer.
            EXPECT_TRUE(contains("finishRetained committed"));
            EXPECT_EQ(error, Install::notNewer);
        }
        EXPECT_FALSE(leftovers());
    }
}

// The next install recovers an abandoned stage, which publishes that stage's result, and is then
// refused itself, once staged or before: its own failure is what the application is shown.
TEST_F(InstallFixture, TheNewInstallsFailureIsPublishedAfterTheRecoveredStagesResult) {
    struct Case {
        std::int64_t build; // of the request; the source is the installed build 90
        std::string sentence;
    };
    for (const auto& c : {Case{90, Install::notNewer}, Case{92, UpdateSignature::identityInvalid}}) {
        reset();
        const std::string abandoned = abandonAt("Contents/Resources/changed.txt");
        ASSERT_NE(abandoned, "");
        update_ = installed_;
        const std::string error = install(c.build);
        ASSERT_EQ(error, c.sentence);
        EXPECT_EQ(state_.readState(abandoned), "rolled-back");
        EXPECT_EQ(result()["status"], "rolled-back");

        std::ostringstream err;
        EXPECT_EQ(Updater::fail(std::make_exception_ptr(UpdateFailure(error)), state_, services_, err), 1);
        EXPECT_EQ(result()["status"], "failed") << c.sentence;
        EXPECT_EQ(result()["message"], c.sentence);
        EXPECT_EQ(UpdateTree::hashes(state_.app), oldFiles_);
    }
}

} // namespace
} // namespace ostrel
