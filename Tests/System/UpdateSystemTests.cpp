// The updater end to end on the simulated Mac (fixture: UpdateFixture.hpp).
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <future>

#include "MachineProfile.hpp"
#include "OstrelUpdateCore/UpdateEngineIdentity.hpp"
#include "OstrelUpdater/Install.hpp"
#include "OstrelUpdater/Updater.hpp"
#include "Platform/Launchd/Elf.hpp"
#include "Platform/Launchd/JobDescription.hpp"
#include "UpdateFixture.hpp"

namespace ostrel {
namespace {

// A record as the updater's own storage holds it: root's, 0600.
void writeRoot(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpdateSystem, PlainInstallFromTheInstalledBundleReplacesEverythingAndReopensTheApplication) {
    const pid_t gui = startApplication();
    const Outcome run = install(gui);
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(checkAfter(), "91");
    const Json result = lastResult();
    EXPECT_EQ(result.value("status", ""), "installed") << result.dump();
    // One sample may fall between the daemon's pause and the guardian's first hold; never a stretch.
    EXPECT_LE(longestUncovered(), 0.05) << uncoveredReport();
    EXPECT_TRUE(eventually([&] { return !running(gui); })) << "the old application was asked to quit";

    // The reopened application: the user's, with exactly the four variables.
    std::map<pid_t, Json> apps;
    ASSERT_TRUE(eventually([&] { return (apps = applicationRecords()).size() == 2; })) << stageRecords();
    apps.erase(gui);
    const Json app = apps.begin()->second;
    EXPECT_EQ(app.value("uid", -1), 501);
    EXPECT_EQ(app.value("gid", -1), 501);
    const Json environment = app.value("environment", Json::object());
    std::vector<std::string> names;
    for (auto it = environment.begin(); it != environment.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"HOME", "LOGNAME", "PATH", "USER"})) << app.dump();
    EXPECT_EQ(environment.value("HOME", ""), "/home/ostreltest");
    EXPECT_EQ(environment.value("USER", ""), "ostreltest");
}

// Refused before any application file changes: the exit, the sentence on standard error, and build
// 90 still installed and running.
TEST_F(UpdateSystem, RefusalsLeaveBuild90InstalledAndRunning) {
    const pid_t gui = startApplication();
    const std::string updater = (installedApp / "Contents/MacOS/OstrelUpdater").string();
    struct Case {
        const char* name;
        std::function<Outcome()> run;
        int exit;
        std::string sentence; // the last line of standard error; empty: not checked
    };
    const Case cases[] = {
        {"root with no arguments", [&] { return runProgram({updater}); }, 1, Updater::invalidRequest},
        {"--guard with pid 1",
         [&] {
             return runProgram({updater, "--guard", "/tmp", "1"});
         },
         1, Updater::invalidRequest},
        {"install as the user",
         [&] {
             return runProgram({updater, "--install", updateSource.string(), "91", std::to_string(gui), "501"}, testUser);
         },
         1, Updater::authorizationRequired},
        {"the same build",
         [&] {
             fs::create_directories("/tmp/same/Ostrel.app");
             fs::copy(installedApp, "/tmp/same/Ostrel.app", fs::copy_options::recursive);
             return runProgram({updater, "--install", "/tmp/same/Ostrel.app", "90", std::to_string(gui), "501"});
         },
         1, Install::notNewer},
        // 2^32 + 91: no build 91, refused before anything is staged, paused or swapped.
        {"a build past 32 bits", [&] { return install(gui, "4294967387"); }, 1, UpdateSignature::identityInvalid},
        {"the install lock held",
         [&] {
             const int lock = ::open(std::string(FixedPaths::updateLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ::flock(lock, LOCK_EX);
             Outcome run = install(gui);
             ::close(lock);
             return run;
         },
         1, Install::anotherRunning},
        {"active.json naming an unfinished stage",
         [&] {
             const fs::path stage = updateRoot / "transaction-6F9619FF-8B86-D011-B42D-00C04FC964FF";
             fs::create_directories(stage);
             fs::permissions(stage, fs::perms::owner_all);
             writeRoot(stage / "state", "applying");
             writeRoot(updateRoot / FixedPaths::updateActiveFile, Json{{"stage", stage.string()}}.dump());
             Outcome run = install(gui);
             fs::remove(updateRoot / FixedPaths::updateActiveFile);
             return run;
         },
         1, Install::needsRecovery},
        {"an updater in a folder its group may write",
         [&] {
             fs::create_directories("/Applications/Shared");
             fs::permissions("/Applications/Shared", fs::perms(0775));
             fs::copy_file(updater, "/Applications/Shared/OstrelUpdater");
             return install(gui, "91", "/Applications/Shared/OstrelUpdater");
         },
         1, UpdateEngineIdentity::unprotected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = c.run();
        EXPECT_EQ(run.exit, c.exit) << run.err;
        if (!c.sentence.empty()) {
            EXPECT_EQ(run.err, c.sentence + "\n");
        }
        EXPECT_EQ(UpdateTree::hashes(installedApp), build90_);
        EXPECT_NE(lastResult().value("status", ""), "installed");
    }
    EXPECT_EQ(checkAfter(), "90");
    EXPECT_TRUE(running(gui)) << "the application still runs";
}

// Only build 78 may be installed without the notary's signature.
TEST_F(UpdateSystem, ANonNotarizedInstalledBuildIsRefused) {
    codesigning::signBundle(installedApp, FanControlIdentity::app, FanControlIdentity::team, maker_);
    build90_ = UpdateTree::hashes(installedApp);
    const Outcome run = install(startApplication());
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err, std::string(UpdateSignature::signatureFailed) + "\n");
    EXPECT_EQ(checkAfter(), "90");
}

TEST_F(UpdateSystem, VerifyRunsForTheUserAndPrintsTheSummary) {
    const Outcome run =
        runProgram({(installedApp / "Contents/MacOS/OstrelUpdater").string(), "--verify", updateSource.string(), "91"},
                   testUser);
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json summary = json::parse(run.out);
    EXPECT_EQ(summary.value("build", 0), 91);
    EXPECT_EQ(summary.value("version", ""), "2.3");
    EXPECT_EQ(summary["files"].size(), build91_.size());
}

// Cancelled before "applying": no application file changes, the daemon resumes on 90, and the
// application is opened again.
TEST_F(UpdateSystem, AnApplicationThatWillNotQuitOrIsAnotherProgramCancels) {
    struct Case {
        const char* name;
        std::function<pid_t()> gui;
        std::string message;
    };
    const Case cases[] = {
        {"the application ignores SIGTERM",
         [&] {
             std::ofstream("/tmp/fake-app/ignore-term");
             const pid_t pid = startApplication();
             fs::remove("/tmp/fake-app/ignore-term");
             return pid;
         },
         Install::quitFirst},
        {"the id belongs to another executable",
         [&] { return detachedAsUser([] { ::execl("/bin/sleep", "sleep", "600", nullptr); }); }, Install::appChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t gui = c.gui();
        const Outcome run = install(gui);
        EXPECT_EQ(run.exit, 1);
        EXPECT_EQ(run.err, c.message + "\n");
        expectCancelled(c.message);
        EXPECT_TRUE(running(gui)) << "never killed";
    }
}

TEST_F(UpdateSystem, AGuardianKilledDuringThePreflightCancels) {
    const pid_t gui = startApplication();
    auto run = std::async(std::launch::async, [&] { return install(gui); });
    // The preflight follows the application's end and lasts at least five seconds.
    ASSERT_TRUE(eventually([&] { return !running(gui); }, 180s));
    pid_t guardian = -1;
    ASSERT_TRUE(eventually([&] { return (guardian = ownerPid(activeStage(), "guardian")) > 1; }));
    ::kill(guardian, SIGKILL);
    const Outcome outcome = run.get();
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.err, std::string(Install::protectionStopped) + "\n");
    expectCancelled(Install::protectionStopped);
    EXPECT_TRUE(eventually([&] { return applicationRecords().size() == 2; })) << "the application reopened";
}

// Too warm for the whole minute of the preflight, at 82 °C: the update is cancelled, the daemon takes
// the fans back on 90 and the application is opened again. The cooling code's hottest sensor reads 3 °C
// above the CPU's node; at 85 °C and more the fans go back only to a daemon that holds them at Max.
TEST_F(UpdateSystem, AMacThatStaysWarmCancels) {
    pinHeat(79);
    const pid_t gui = startApplication();
    const Outcome run = install(gui);
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err, std::string(Install::coolDown) + "\n") << stageRecords();
    expectCancelled(Install::coolDown);
    EXPECT_NEAR(record(activeStage() / "guard.json").value_or(Json::object()).value("temperature", 0.0), 82, 0.5);
    EXPECT_LE(longestUncovered(), 0.05) << uncoveredReport();
    EXPECT_TRUE(eventually([&] { return applicationRecords().size() == 2; })) << "the application reopened";
}

// A Mac without fans: the daemon is never frozen or asked, the result says the cooling was passive, a
// Max transfer is refused before anything changes, and the daemon runs the new build afterwards.
class FanlessUpdate : public UpdateSystem {
protected:
    std::string profile() const override { return "mac14-2-fanless"; }
};

TEST_F(FanlessUpdate, RunsPassiveAndRefusesTheMaxTransfer) {
    const pid_t gui = startApplication();
    const Outcome hot = runProgram({(installedApp / "Contents/MacOS/OstrelUpdater").string(), "--install-hot-max",
                                    updateSource.string(), "91", std::to_string(gui), std::to_string(testUser)});
    EXPECT_EQ(hot.exit, 1);
    EXPECT_EQ(hot.err, std::string(Install::fanlessHotMax) + "\n");
    EXPECT_EQ(UpdateTree::hashes(installedApp), build90_);

    const Outcome run = install(gui);
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(checkAfter(), "91");
    EXPECT_EQ(lastResult().value("passiveCooling", false), true) << lastResult().dump();
    std::lock_guard lock(samplesLock_);
    for (const Sample& sample : samples_) EXPECT_NE(sample.daemonState, 'T') << "frozen at " << sample.at << " s";
}

// An update whose signed tree carries a world-writable file and a setuid one, as unzip keeps the
// modes an archive stores: installed, each file ends 0755.
class LooseModesUpdate : public UpdateSystem {
protected:
    void shapeUpdate() override {
        ::chmod((updateSource / "Contents/Resources/added.txt").c_str(), 0777);
        ::chmod((updateSource / "Contents/Resources/changed.txt").c_str(), 04755);
        resignUpdate();
    }
};

TEST_F(LooseModesUpdate, InstallsEveryFile0755) {
    const Outcome run = install(startApplication());
    EXPECT_EQ(run.exit, 0) << run.err;
    ASSERT_EQ(checkAfter(), "91") << stageRecords();
    for (const char* path : {"Contents/Resources/added.txt", "Contents/Resources/changed.txt"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((installedApp / path).c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
    }
}

// A launchctl that refuses the first "kickstart" and passes everything else to the build's own.
std::map<fs::path, fs::path> withRefusedKickstart(std::map<fs::path, fs::path> tools) {
    std::ofstream("/tmp/refusing-launchctl") << "#!/bin/sh\n"
                                                "if [ \"$1\" = kickstart ] && [ ! -e /tmp/kickstart-refused ]; then\n"
                                                "  : > /tmp/kickstart-refused; echo 'kickstart refused' >&2; exit 1\n"
                                                "fi\n"
                                                "exec " OSTREL_LAUNCHCTL " \"$@\"\n";
    tools[std::string(FixedPaths::launchctlTool)] = "/tmp/refusing-launchctl";
    return tools;
}

class RefusedKickstartUpdate : public UpdateSystem {
protected:
    std::map<fs::path, fs::path> tools() const override { return withRefusedKickstart(UpdateSystem::tools()); }
};

TEST_F(RefusedKickstartUpdate, NamesTheRestartAndRollsBack) {
    const Outcome run = install(startApplication());
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(lastResult().value("status", ""), "rolled-back") << lastResult().dump();
    EXPECT_EQ(checkAfter(), "90");
    const auto failure = record(activeStage() / "failure.json");
    ASSERT_TRUE(failure) << stageRecords();
    EXPECT_EQ(failure->value("phase", ""), "restart-helper") << failure->dump();
}

// The installer killed in its own rollback, once the stage says "restoring": the guardian finishes
// restoring build 90.
TEST_F(RefusedKickstartUpdate, TheGuardianCompletesARestoreCutOff) {
    auto run = std::async(std::launch::async, [&] { return install(startApplication()); });
    pid_t installer = -1;
    ASSERT_TRUE(eventually(
        [&] {
            const fs::path stage = activeStage();
            if (stage.empty() || slurp(stage / "state") != "restoring") return false;
            installer = ownerPid(stage, "installer");
            return installer > 1;
        },
        240s));
    ::kill(installer, SIGKILL);
    EXPECT_NE(run.get().exit, 0);
    EXPECT_TRUE(eventually([&] { return lastResult().value("status", "") == "rolled-back"; }, 60s))
        << lastResult().dump() << stageRecords();
    EXPECT_EQ(checkAfter(), "90");
}

// macOS 12, with the daemon installed the way the older registration installs it: the helper from the
// bundle in /Library/PrivilegedHelperTools, its list (the one the helper carries) in
// /Library/LaunchDaemons, bootstrapped. Every launchctl command line is logged.
const std::string legacyLabel(FanControlIdentity::legacyHelper);
const fs::path legacyHelper = fs::path(FixedPaths::privilegedHelperTools) / legacyLabel;
const fs::path legacyList = fs::path(FixedPaths::launchDaemons) / (legacyLabel + ".plist");
const fs::path legacyInBundle = fs::path("Contents/Library/LaunchServices") / legacyLabel;

class LegacyLayoutUpdate : public UpdateSystem {
protected:
    std::string profile() const override { return testing::machineProfile("12.7"); }
    std::string daemonJob() const override { return legacyLabel; }
    fs::path daemonProgram() const override { return legacyHelper; }
    std::map<fs::path, fs::path> tools() const override { return toolsLoggingLaunchctl(); }
    void bootstrapDaemon() override {
        const std::string helper = slurp(installedApp / legacyInBundle);
        const auto embedded = launchd::elfSection(helper, ".ostrel_launchd_plist");
        ASSERT_TRUE(embedded);
        const auto list = launchd::withProgram(*embedded, legacyHelper.string());
        ASSERT_TRUE(list);
        fs::create_directories(legacyHelper.parent_path());
        fs::create_directories(legacyList.parent_path());
        std::ofstream(legacyHelper, std::ios::binary) << helper;
        fs::permissions(legacyHelper, fs::perms(0755));
        std::ofstream(legacyList, std::ios::binary) << *list;
        fs::permissions(legacyList, fs::perms(0644));
        const auto run = standIn_.launchctl({"bootstrap", "system", legacyList.string()});
        ASSERT_EQ(run.exit, 0) << run.output;
        ASSERT_TRUE(eventually([&] { return daemonPid() > 0; }));
        previousHelper_ = helper;
    }
    // Where `command` first appears in the launchctl log after `from`; npos when it does not.
    static std::size_t logged(const std::string& command, std::size_t from = 0) {
        return slurp("/tmp/launchctl.log").find(command + "\n", from);
    }
    std::string previousHelper_;
};

TEST_F(LegacyLayoutUpdate, ReplacesTheHelperAndRestartsItThroughBootoutBootstrapAndKickstart) {
    const Outcome run = install(startApplication());
    EXPECT_EQ(run.exit, 0) << run.err << stageRecords();
    EXPECT_EQ(checkAfter(), "91");
    EXPECT_TRUE(slurp(legacyHelper) == slurp(installedApp / legacyInBundle)) << "the new build's helper";
    EXPECT_TRUE(slurp(legacyHelper) != previousHelper_);
    const std::string target = "system/" + legacyLabel;
    const std::size_t paused = logged("kill SIGSTOP " + target);
    const std::size_t out = logged("bootout " + target, paused);
    const std::size_t in = logged("bootstrap system " + legacyList.string(), out);
    EXPECT_NE(paused, std::string::npos) << slurp("/tmp/launchctl.log");
    EXPECT_NE(out, std::string::npos);
    EXPECT_NE(in, std::string::npos);
    EXPECT_NE(logged("kickstart -k " + target, in), std::string::npos) << slurp("/tmp/launchctl.log");
}

class CrashingLegacyLayoutUpdate : public LegacyLayoutUpdate {
protected:
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }
};

TEST_F(CrashingLegacyLayoutUpdate, ARollbackPutsThePreviousHelperBack) {
    crashAt("fail verify-installed");
    const Outcome run = install(startApplication());
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_EQ(lastResult().value("status", ""), "rolled-back") << lastResult().dump() << stageRecords();
    EXPECT_EQ(checkAfter(), "90");
    EXPECT_TRUE(slurp(legacyHelper) == previousHelper_) << "the previous helper's bytes";
}

// /Applications on a tmpfs with room for the old tree and one small file more: the swap runs out of
// room at the new daemon, and the rollback has to manage with what is left.
class FullDiskUpdate : public UpdateSystem {
protected:
    void SetUp() override {
        UpdateSystem::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const fs::path kept = "/tmp/installed.app";
        fs::copy(installedApp, kept, fs::copy_options::recursive);
        ASSERT_EQ(::mount("tmpfs", "/Applications", "tmpfs", 0, "mode=0755,size=256m"), 0);
        fs::copy(kept, installedApp, fs::copy_options::recursive);
        struct statvfs space {};
        ASSERT_EQ(::statvfs("/Applications", &space), 0);
        const std::string size =
            "mode=0755,size=" + std::to_string((space.f_blocks - space.f_bfree + 16) * space.f_frsize);
        ASSERT_EQ(::mount(nullptr, "/Applications", nullptr, MS_REMOUNT, size.c_str()), 0);
        ASSERT_EQ(UpdateTree::hashes(installedApp), build90_);
    }
};

TEST_F(FullDiskUpdate, TheReplacementFailsAndTheRollbackRestoresBuild90) {
    const Outcome run = install(startApplication());
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(lastResult().value("status", ""), "rolled-back") << lastResult().dump() << stageRecords();
    EXPECT_EQ(checkAfter(), "90");
    const auto failure = record(activeStage() / "failure.json");
    ASSERT_TRUE(failure) << stageRecords();
    EXPECT_EQ(failure->value("phase", ""), "replace-files") << failure->dump();
}

// The update's daemon is build 90's program, signed as 91's: it never reports 91, the readiness wait
// gives up after its 20 seconds, and the update rolls back.
class StaleDaemonUpdate : public UpdateSystem {
protected:
    void shapeUpdate() override { replaceUpdateDaemon(OSTREL_DAEMON_90); }
};

TEST_F(StaleDaemonUpdate, RollsBackOnceTheReadinessWaitEnds) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = install(startApplication());
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(lastResult().value("status", ""), "rolled-back") << lastResult().dump() << stageRecords();
    EXPECT_EQ(checkAfter(), "90");
    const auto failure = record(activeStage() / "failure.json");
    ASSERT_TRUE(failure) << stageRecords();
    EXPECT_EQ(failure->value("phase", ""), "ready-new-helper") << failure->dump();
}

// The test-only updater that kills itself, or fails, at a named checkpoint or phase, and the result
// that order must publish. Each case is a test of its own, so CTest runs them in parallel.
struct CrashCase {
    std::string order;
    std::string status;
};
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.order; }

class CrashingUpdate : public UpdateSystem, public ::testing::WithParamInterface<CrashCase> {
protected:
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }
};

// After "applying": the installer's own failure rolls back; its death leaves the guardian to roll
// back, or to finish a committed stage. Either way one build, whole, and the daemon running it.
TEST_P(CrashingUpdate, EndsInOneBuildWhole) {
    const CrashCase& c = GetParam();
    crashAt(c.order);
    const pid_t gui = startApplication();
    const Outcome run = install(gui);
    EXPECT_NE(run.exit, 0) << run.err;
    EXPECT_TRUE(eventually([&] { return lastResult().value("status", "") == c.status; }, 60s)) << lastResult().dump();
    EXPECT_EQ(checkAfter(), c.status == "installed" ? "91" : "90");
}

INSTANTIATE_TEST_SUITE_P(AfterApplying, CrashingUpdate,
                         ::testing::Values(CrashCase{"fail verify-installed", "rolled-back"},
                                           CrashCase{"fail restart-helper", "rolled-back"},
                                           CrashCase{"kill handoff", "rolled-back"}),
                         [](const auto& param) {
                             std::string name = param.param.order;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The installer killed once the stage is committed: the guardian finishes it, publishes "installed",
// reopens the application and exits 0.
TEST_F(CrashingUpdate, ACommittedStageIsFinishedByTheGuardian) {
    crashAt("kill committed");
    const pid_t gui = startApplication();
    EXPECT_NE(install(gui).exit, 0);
    EXPECT_TRUE(eventually([&] { return lastResult().value("status", "") == "installed"; }, 60s)) << lastResult().dump();
    EXPECT_EQ(checkAfter(), "91");
    const fs::path stage = activeStage();
    ASSERT_FALSE(stage.empty());
    EXPECT_TRUE(eventually([&] { return !guardianRunning(stage); })) << "the guardian ends";
    // Ended without an error of its own: nothing in its log, no failure record of its own.
    EXPECT_EQ(slurp(stage / "guard-errors.log"), "");
    EXPECT_FALSE(fs::exists(stage / "terminal-error.json")) << slurp(stage / "terminal-error.json");
    EXPECT_TRUE(eventually([&] { return applicationRecords().size() == 2; })) << "the application reopened";
}

// A guardian that cannot start leaves no stage "prepared" behind: the install is cancelled, nothing
// stays busy, and the next install goes ahead.
TEST_F(CrashingUpdate, AGuardianThatCannotStartCancelsAndTheNextInstallGoesAhead) {
    crashAt("fail prepared");
    const pid_t gui = startApplication();
    const std::string message = "Injected failure at prepared.";
    const Outcome run = install(gui);
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err, message + "\n");
    expectCancelled(message);
    EXPECT_TRUE(running(gui));

    fs::remove("/etc/ostrel/updater-crash-point");
    const Outcome again = install(gui);
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(checkAfter(), "91");
}

} // namespace
} // namespace ostrel
