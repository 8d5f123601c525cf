// A stage left by a power loss, recovered by the next install on the simulated Mac with the updater's
// live cooling services (fixture: UpdateFixture.hpp). The crash-point updater cuts the install off
// with its guardian at a label; the next install finds the stage abandoned, recovers it under the
// stage's own cooling capability, authority and hot flag, and then goes ahead or is refused as usual.
#include <cctype>
#include <set>

#include "OstrelUpdater/Install.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "UpdateFixture.hpp"

namespace ostrel {
namespace {

struct Abandoned {
    std::string name;
    std::string profile;
    bool registered = true; // the daemon's job is bootstrapped
    bool hot = false;
    std::string cut;        // the label the installer and its guardian die at
    bool committed = false; // the stage had committed by then
};
void PrintTo(const Abandoned& c, std::ostream* out) { *out << c.name; }

class AbandonedStage : public UpdateSystem, public ::testing::WithParamInterface<Abandoned> {
protected:
    std::string profile() const override { return GetParam().profile; }
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }
    // Every launchctl command line goes to a log.
    std::map<fs::path, fs::path> tools() const override { return toolsLoggingLaunchctl(); }
    void bootstrapDaemon() override {
        if (GetParam().registered) UpdateSystem::bootstrapDaemon();
    }

    Outcome installAs(bool hot, pid_t gui) {
        return runProgram({(installedApp / "Contents/MacOS/OstrelUpdater").string(),
                           hot ? "--install-hot-max" : "--install", updateSource.string(), "91", std::to_string(gui),
                           std::to_string(testUser)});
    }

    // Cuts an install off at the case's label, installer and guardian both, and leaves the stage.
    fs::path abandon() {
        const Abandoned& c = GetParam();
        crashAt("power-loss " + c.cut);
        const Outcome cut = installAs(c.hot, startApplication());
        EXPECT_EQ(cut.exit, 128 + SIGKILL) << cut.err;
        const fs::path stage = activeStage();
        EXPECT_FALSE(stage.empty());
        EXPECT_TRUE(eventually([&] { return !guardianRunning(stage); }, 30s)) << "no guardian survives";
        fs::remove("/etc/ostrel/updater-crash-point");
        fs::remove("/tmp/launchctl.log");
        return stage;
    }

    // Where the daemon runs: the build the installed bundle holds, and never left paused.
    void expectDaemonOn(const fs::path& program) {
        if (!GetParam().registered) return;
        pid_t pid = -1;
        EXPECT_TRUE(eventually([&] { return (pid = daemonPid()) > 0 && processState(pid) != 'T'; }, 20s));
        if (pid > 0) {
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), program);
        }
    }
};

TEST_P(AbandonedStage, TheNextInstallRecoversItUnderItsOwnJournal) {
    const Abandoned& c = GetParam();
    const fs::path stage = abandon();
    const std::string cutState = slurp(stage / "state");
    EXPECT_EQ(cutState, c.committed ? "committed" : "prepared");

    const Outcome next = installAs(false, startApplication());
    if (c.committed) {
        // The stage is finished as installed; 91 is then not newer than what is installed.
        EXPECT_EQ(next.exit, 1);
        EXPECT_EQ(next.err, std::string(Install::notNewer) + "\n") << stageRecords();
    } else {
        EXPECT_EQ(next.exit, 0) << next.err << stageRecords();
    }
    EXPECT_EQ(slurp(stage / "state"), c.committed ? "committed" : "rolled-back") << stageRecords();
    EXPECT_EQ(UpdateTree::hashes(installedApp), build91_);
    expectDaemonOn(installedApp / "Contents/MacOS/OstrelFanHelper");
    for (const auto& entry : fs::recursive_directory_iterator("/Applications"))
        EXPECT_EQ(entry.path().filename().string().find(".ostrel-update-"), std::string::npos) << entry.path();
    if (auto status = record(updateRoot / FixedPaths::updateStatusFile)) {
        EXPECT_EQ(status->value("updating", true), false) << status->dump();
    }
    EXPECT_FALSE(forcedBelowMax()) << "a fan left forced below its maximum";
    const std::string launchctl = slurp("/tmp/launchctl.log");
    if (!c.registered || c.profile == "mac14-2-fanless") {
        EXPECT_EQ(launchctl.find("SIGSTOP"), std::string::npos) << "a daemon of a native-only Mac is never paused\n"
                                                                << launchctl;
    }

    // And the Mac takes updates again: a third install finds nothing to recover.
    const Outcome after = installAs(false, startApplication());
    EXPECT_EQ(after.err, std::string(Install::notNewer) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    CutOff, AbandonedStage,
    ::testing::Values(Abandoned{"FanlessPrepared", "mac14-2-fanless", true, false, "prepared", false},
                      Abandoned{"FanlessCommitted", "mac14-2-fanless", true, false, "committed", true},
                      Abandoned{"UnregisteredPrepared", "mac14-5", false, false, "prepared", false},
                      Abandoned{"UnregisteredCommitted", "mac14-5", false, false, "committed", true},
                      Abandoned{"HotPrepared", "mac14-5", true, true, "prepared", false},
                      Abandoned{"HotCommitted", "mac14-5", true, true, "published", true}),
    [](const auto& param) { return param.param.name; });

// A hot stage whose recovery fails once it has paused the daemon: the paused daemon is the hot
// recovery's, so the failing install leaves it paused, with the fans at Max, and never continues it.
class AbandonedHotStage : public AbandonedStage {};

TEST_P(AbandonedHotStage, AFailedRecoveryNeverContinuesTheDaemonItPaused) {
    abandon();
    // A file that no build has: the restore refuses to roll back over it.
    std::ofstream(installedApp / "Contents/Resources/planted.txt") << "planted";
    const Outcome next = installAs(false, startApplication());
    EXPECT_EQ(next.exit, 1);
    EXPECT_EQ(next.err, "Unexpected files appeared during the update.\n") << stageRecords();
    const std::string launchctl = slurp("/tmp/launchctl.log");
    EXPECT_NE(launchctl.find("kill SIGSTOP"), std::string::npos) << launchctl;
    EXPECT_EQ(launchctl.find("SIGCONT"), std::string::npos) << launchctl;
    EXPECT_EQ(processState(daemonPid()), 'T') << "still paused";
    EXPECT_TRUE(allFansForcedToMax());
}

INSTANTIATE_TEST_SUITE_P(CutOff, AbandonedHotStage,
                         ::testing::Values(Abandoned{"HotPrepared", "mac14-5", true, true, "prepared", false}),
                         [](const auto& param) { return param.param.name; });

// A release that drops a folder and adds another. The seal covers folders, so a build stands only
// with exactly its own: the update ends with the new folders and without the dropped one, a rollback
// with the old ones, whether the installer failed after the swap, died in it, or died in it together
// with its guardian and left the rollback to the next install.
struct FolderCase {
    std::string name;
    std::string order; // for the crash-point updater; empty: none
    std::string status;
};
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class FolderRelease : public UpdateSystem, public ::testing::WithParamInterface<FolderCase> {
protected:
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }
    void shapeBundles(bundle::BundleContents& old, bundle::BundleContents& next) const override {
        old.extraFiles["Contents/Resources/Retired/notes.txt"] = "dropped with its folder";
        next.extraFiles["Contents/Resources/Fresh/Deeper/notes.txt"] = "added with two folders";
    }
    static std::set<std::string> folders(const fs::path& root) {
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory() && !entry.is_symlink()) found.insert(fs::relative(entry.path(), root).string());
        return found;
    }
    void SetUp() override {
        UpdateSystem::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folders90_ = folders(installedApp);
        folders91_ = folders(updateSource);
        ASSERT_TRUE(folders90_.count("Contents/Resources/Retired"));
        ASSERT_TRUE(folders91_.count("Contents/Resources/Fresh/Deeper"));
    }
    // The installed build whole, its folders exactly, and its seal intact.
    void expectBuild(const std::string& build) {
        EXPECT_EQ(checkAfter(), build) << stageRecords();
        EXPECT_EQ(folders(installedApp), build == "91" ? folders91_ : folders90_);
        const Outcome verify = runProgram({(installedApp / "Contents/MacOS/OstrelUpdater").string(), "--verify",
                                           installedApp.string(), build},
                                          testUser);
        EXPECT_EQ(verify.exit, 0) << verify.err;
    }
    std::set<std::string> folders90_, folders91_;
};

TEST_P(FolderRelease, EndsWithExactlyOneBuildsFolders) {
    const FolderCase& c = GetParam();
    if (!c.order.empty()) crashAt(c.order);
    const Outcome run = install(startApplication());
    fs::remove("/etc/ostrel/updater-crash-point");
    if (c.order.empty()) {
        EXPECT_EQ(run.exit, 0) << run.err;
    }
    if (c.order.rfind("power-loss", 0) == 0) {
        // Nobody is left to roll back: the next install does, from the stage's journal, and goes on.
        const fs::path stage = activeStage();
        ASSERT_TRUE(eventually([&] { return !guardianRunning(stage); }, 30s));
        EXPECT_EQ(slurp(stage / "state"), "applying");
        // No application runs: one started from the half-swapped tree would be replaced under itself
        // by the recovery, and the install would then rightly refuse it as changed.
        const Outcome next = install(0);
        EXPECT_EQ(next.exit, 0) << next.err << stageRecords();
        EXPECT_EQ(slurp(stage / "state"), "rolled-back");
        expectBuild("91");
        return;
    }
    EXPECT_TRUE(eventually([&] { return lastResult().value("status", "") == c.status; }, 120s))
        << lastResult().dump() << stageRecords();
    const fs::path stage = activeStage();
    EXPECT_TRUE(eventually([&] { return !guardianRunning(stage); }, 30s));
    expectBuild(c.status == "installed" ? "91" : "90");
    if (c.status == "installed") return;

    // The rolled-back build takes the update again.
    const Outcome again = install(startApplication());
    EXPECT_EQ(again.exit, 0) << again.err << stageRecords();
    expectBuild("91");
}

INSTANTIATE_TEST_SUITE_P(AddedAndDropped, FolderRelease,
                         ::testing::Values(FolderCase{"Installed", "", "installed"},
                                           FolderCase{"FailureAfterTheSwap", "fail restart-helper", "rolled-back"},
                                           FolderCase{"InstallerKilledInTheSwap",
                                                      "kill Contents/Resources/Fresh/Deeper/notes.txt", "rolled-back"},
                                           FolderCase{"PowerLossInTheSwap",
                                                      "power-loss removed:Contents/Resources/Retired", ""}),
                         [](const auto& param) { return param.param.name; });

// The installer killed right after its guardian started, before the stage's process record names
// the guardian: the guardian recovers the stage, and a later install, finding it by what it runs,
// leaves the stage to it. The guardian is held stopped meanwhile, so that the later install meets it
// whatever the machine's load.
class GuardianUnrecorded : public UpdateSystem {
protected:
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }
    static pid_t runningCopy(const fs::path& stage) {
        const std::string copy = (stage / "OstrelUpdater").string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ignored;
            if (fs::read_symlink(entry.path() / "exe", ignored).string() == copy && !ignored)
                return std::stoi(entry.path().filename().string());
        }
        return -1;
    }
};

TEST_F(GuardianUnrecorded, OnlyTheGuardianRecoversTheStage) {
    crashAt("kill guardian-started");
    const Outcome cut = install(startApplication());
    ASSERT_EQ(cut.exit, 128 + SIGKILL) << cut.err;
    fs::remove("/etc/ostrel/updater-crash-point");
    const fs::path stage = activeStage();
    ASSERT_FALSE(stage.empty());
    EXPECT_EQ(ownerPid(stage, "guardian"), -1) << "the record does not name the guardian yet";
    pid_t guardian = -1;
    ASSERT_TRUE(eventually([&] { return (guardian = runningCopy(stage)) > 1; }, 30s));
    ::kill(guardian, SIGSTOP);

    const Outcome meanwhile = install(0);
    EXPECT_EQ(meanwhile.exit, 1);
    EXPECT_EQ(meanwhile.err, std::string(Install::needsRecovery) + "\n") << stageRecords();

    ::kill(guardian, SIGCONT);
    EXPECT_TRUE(eventually([&] { return !guardianRunning(stage); }, 120s)) << stageRecords();
    EXPECT_EQ(slurp(stage / "state"), "rolled-back") << stageRecords();
    EXPECT_EQ(checkAfter(), "90");

    const Outcome next = install(0);
    EXPECT_EQ(next.exit, 0) << next.err << stageRecords();
    EXPECT_EQ(checkAfter(), "91");
}

} // namespace
} // namespace ostrel
