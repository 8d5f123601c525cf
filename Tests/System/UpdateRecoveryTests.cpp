// A stage left by a power loss, recovered by the next install on the simulated Mac with the updater's
// live cooling services (fixture: UpdateFixture.hpp). The crash-point updater cuts the install off
// with its guardian at a label; the next install finds the stage abandoned, recovers it under the
// stage's own cooling capability, authority and hot flag, and then goes ahead or is refused as usual.
#include <cctype>

#include "OstrelUpdateCore/UpdateFailure.hpp"
#include "OstrelUpdater/Install.hpp"
#include "UpdateFixture.hpp"

namespace ostrel {
namespace {

struct Abandoned {
    std::string name;
    std::string profile;
    bool registered = true; // the daemon's job is bootstrapped
    bool hot = false;
    std::string cut;       // the label the installer and its guardian die at
    bool committed = false; // the stage had committed by then
};
void PrintTo(const Abandoned& c, std::ostream* out) { *out << c.name; }

class AbandonedStage : public UpdateSystem, public ::testing::WithParamInterface<Abandoned> {
protected:
    std::string profile() const override { return GetParam().profile; }
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }
    // Every launchctl command line goes to a log.
    std::map<fs::path, fs::path> tools() const override {
        auto tools = UpdateSystem::tools();
        std::ofstream("/tmp/logging-launchctl") << "#!/bin/sh\n"
                                                   "echo \"$*\" >> /tmp/launchctl.log\n"
                                                   "exec " OSTREL_LAUNCHCTL " \"$@\"\n";
        tools[std::string(FixedPaths::launchctlTool)] = "/tmp/logging-launchctl";
        return tools;
    }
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

} // namespace
} // namespace ostrel
