// Installing an update from the application, end to end: the headless driver as the user from the
// installed build 90, the feed on a local HTTPS server, the administrator prompt through the real
// pkexec and polkitd, the bootstrap script and the updater as root (fixture: UpdateInstallFixture.hpp).
#include "OstrelUpdater/Rollback.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "UpdateInstallFixture.hpp"

namespace ostrel {
namespace {

using Service = UpdateSettingsService;

// Check, download and install as the user does them, and the new build back.
TEST_F(UpdateInstall, TheWholeChainFromTheFeedToTheReopenedApplication) {
    const pid_t driver = startDriver();
    ASSERT_TRUE(waitFor(driver, [](const Json& line) { return line.value("build", 0) == 90; })) << history(driver);

    send(driver, "check");
    ASSERT_TRUE(waitFor(driver, [](const Json& line) {
        return line.value("available", Json()) == 91 && !line.value("checking", true);
    })) << history(driver);
    send(driver, "download");
    ASSERT_TRUE(waitFor(driver, message(std::string(Service::downloadedText)))) << history(driver);

    send(driver, "install-downloaded");
    EXPECT_TRUE(waitFor(driver, message(std::string(Service::verifyingText)))) << history(driver);
    EXPECT_TRUE(waitFor(driver, message(std::string(Service::preparingProtection)), 60s)) << history(driver);

    const pid_t reopened = newDriver({driver}, 120s);
    ASSERT_GT(reopened, 0) << history(driver) << stageRecords();
    const auto state = waitFor(reopened, [](const Json& line) { return line.value("event", "") == "state"; });
    ASSERT_TRUE(state) << history(reopened);
    EXPECT_EQ(state->value("build", 0), 91);
    EXPECT_EQ(state->value("message", ""), Service::ready) << "a result without a message shows nothing";

    EXPECT_EQ(checkAfter(), "91");
    EXPECT_EQ(lastResult().value("status", ""), "installed") << lastResult().dump();
    // The daemon's pause comes just before the guardian's first hold: one sample may fall between.
    EXPECT_LE(longestUncovered(), 0.05) << uncoveredReport();
    const auto engines = engineFolders();
    ASSERT_EQ(engines.size(), 1u) << "the bootstrap's engine copy";
    struct stat engine {};
    ASSERT_EQ(::lstat((engines[0] / "OstrelUpdater").c_str(), &engine), 0);
    EXPECT_EQ(engine.st_uid, 0u);
    EXPECT_EQ(engine.st_mode & 07777, 0755u);
    EXPECT_FALSE(running(driver)) << "the old application was ended";
    EXPECT_TRUE(waitFor(driver, [](const Json& line) { return line.value("event", "") == "quit"; }));

    const Json app = applicationRecords()[reopened];
    EXPECT_EQ(app.value("uid", -1), 501);
    std::vector<std::string> names;
    const Json environment = app.value("environment", Json::object());
    for (const auto& [name, ignored] : environment.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"HOME", "LOGNAME", "PATH", "USER"})) << app.dump();
}

class RefusedInstall : public UpdateInstall {
protected:
    bool granted() const override { return false; }
};

TEST_F(RefusedInstall, KeepsEverythingAsItWas) {
    const pid_t driver = startDriver();
    const auto before = updateRootListing();
    send(driver, "choose " + offer(releaseFolder / "Ostrel-91.zip", "Ostrel-91.zip").string());
    const auto outcome = waitFor(driver, [](const Json& line) {
        return line.value("event", "") == "state" && !line.value("installing", true) &&
               line.value("message", "") != Service::ready;
    });
    ASSERT_TRUE(outcome) << history(driver);
    EXPECT_EQ(outcome->value("message", ""), Service::notAuthorized) << history(driver);
    EXPECT_TRUE(waitFor(driver, message(std::string(Service::authorizationNeeded)), 0s)) << "asked first";
    // A job started anyway would show by now.
    EXPECT_TRUE(testing::holdsFor([&] { return updateRootListing() == before; }, 2s));
    EXPECT_EQ(updateRootListing(), before);
    EXPECT_EQ(UpdateTree::hashes(installedApp), build90_);
    EXPECT_TRUE(running(driver));
}

// The update's daemon never reports build 91: the updater restores 90 and reopens it.
class RolledBackInstall : public UpdateInstall {
protected:
    void shapeUpdate() override { replaceUpdateDaemon(OSTREL_DAEMON_90); }
};

TEST_F(RolledBackInstall, TheReopenedOldBuildSaysSoAndWaitsForAManualCheck) {
    const pid_t driver = startDriver();
    send(driver, "choose " + offer(releaseFolder / "Ostrel-91.zip", "Ostrel-91.zip").string());
    EXPECT_TRUE(waitFor(driver, message(std::string(Service::preparingProtection)), 60s)) << history(driver);

    const pid_t reopened = newDriver({driver}, 180s);
    ASSERT_GT(reopened, 0) << history(driver) << stageRecords();
    const auto state = waitFor(reopened, [](const Json& line) { return line.value("event", "") == "state"; });
    ASSERT_TRUE(state) << history(reopened);
    EXPECT_EQ(state->value("build", 0), 90);
    EXPECT_EQ(state->value("message", ""), Rollback::restoredMessage);
    EXPECT_EQ(lastResult().value("status", ""), "rolled-back") << lastResult().dump();
    EXPECT_EQ(checkAfter(), "90");

    send(reopened, "auto");
    ASSERT_TRUE(waitFor(reopened, [](const Json& line) { return line.value("line", "") == "auto"; }));
    const auto checking = [&] {
        for (const Json& line : events(reopened))
            if (line.value("checking", false)) return true;
        return false;
    };
    EXPECT_TRUE(testing::holdsFor([&] { return !checking(); }, 1s)) << history(reopened);

    send(reopened, "check");
    EXPECT_TRUE(waitFor(reopened, [](const Json& line) { return line.value("available", Json()) == 91; }))
        << history(reopened);
}

// Archives from the open panel that must not get as far as the prompt.
TEST_F(UpdateInstall, ChosenArchivesThatAreRefusedBeforeThePrompt) {
    const pid_t driver = startDriver();
    ASSERT_EQ(runProgram({OSTREL_RELEASE_TOOL, installedApp.string(), "/tmp/release-90", server_->url("/served/")}).exit,
              0);

    std::string changed = slurp(releaseFolder / "Ostrel-91.zip");
    changed[changed.size() / 2] ^= 0x01;
    std::ofstream("/tmp/changed.zip", std::ios::binary) << changed;

    // Build 91 signed by another team, whose key the machine trusts for that team only.
    const auto stranger = codesigning::SigningKey::generate();
    codesigning::trustMaker(codesigning::TrustStore::defaultLocation, "OTHERTEAM1", stranger);
    fs::create_directories("/tmp/other");
    fs::copy(updateSource, "/tmp/other/Ostrel.app", fs::copy_options::recursive);
    codesigning::signBundle("/tmp/other/Ostrel.app", FanControlIdentity::app, "OTHERTEAM1", stranger);
    codesigning::notarize("/tmp/other/Ostrel.app", notary_);
    ASSERT_EQ(runProgram({"/bin/sh", "-c", "cd /tmp/other && /usr/bin/zip -q -r -X /tmp/other.zip Ostrel.app"}).exit, 0);

    const struct {
        fs::path archive;
        std::string sentence;
    } cases[] = {
        {"/tmp/release-90/Ostrel-90.zip", std::string(Service::notNewer)},
        {"/tmp/changed.zip", UpdateProcessFailure::sentence},
        {"/tmp/other.zip", UpdateSignature::signatureFailed},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path chosen = offer(c.archive, "case-" + std::to_string(++serial) + ".zip");
        fs::remove(driverFile(driver, ".events"));
        send(driver, "choose " + chosen.string());
        const auto outcome = waitFor(driver, [](const Json& line) {
            return line.value("event", "") == "state" && !line.value("installing", true);
        });
        ASSERT_TRUE(outcome) << history(driver);
        EXPECT_EQ(outcome->value("message", ""), c.sentence) << history(driver);
        for (const Json& line : events(driver))
            EXPECT_NE(line.value("message", ""), Service::authorizationNeeded) << "no prompt";
    }
    EXPECT_EQ(UpdateTree::hashes(installedApp), build90_);
    EXPECT_FALSE(fs::exists(updateRoot / FixedPaths::updateLastResultFile));
}

// The command the application would hand to the prompt, run as root by the test without a prompt,
// with a condition the bootstrap script must refuse.
struct Refusal {
    const char* name;
    std::function<void()> arrange; // after the command was made
};
// Test names show the condition, not the object's bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class BootstrapRefusal : public UpdateInstall, public ::testing::WithParamInterface<Refusal> {};

void writeRootRecord(const fs::path& path, const std::string& text) {
    fs::create_directories(updateRoot);
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0600));
}

TEST_P(BootstrapRefusal, StopsBeforeAnEngineFolderExists) {
    const pid_t driver = startDriver();
    const std::string command = plannedCommand(driver);
    ASSERT_FALSE(command.empty()) << history(driver);
    GetParam().arrange();
    const Outcome run = runAsRoot(command);
    EXPECT_EQ(run.exit, 0) << "the prompt's own command returns once the job has started";
    EXPECT_TRUE(engineFolders().empty());
    EXPECT_FALSE(fs::exists(updateRoot / FixedPaths::updateLastResultFile));
    EXPECT_EQ(UpdateTree::hashes(installedApp).at("Contents/Resources/changed.txt"),
              build90_.at("Contents/Resources/changed.txt"));
    EXPECT_TRUE(running(driver));
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, BootstrapRefusal,
    ::testing::Values(Refusal{"UpdatingTrue",
                              [] { writeRootRecord(updateRoot / FixedPaths::updateStatusFile, R"({"updating":true})"); }},
                      Refusal{"MaxTransferPresent",
                              [] { writeRootRecord(updateRoot / FixedPaths::updateMaxTransferFile, R"({})"); }},
                      Refusal{"GroupWritableUpdateRoot",
                              [] {
                                  fs::create_directories(updateRoot);
                                  fs::permissions(updateRoot, fs::perms(0775));
                              }},
                      Refusal{"UpdaterReplacedAfterPreparation",
                              [] {
                                  const fs::path updater = installedApp / "Contents/MacOS/OstrelUpdater";
                                  std::ofstream(updater, std::ios::app) << '\0';
                              }}),
    [](const ::testing::TestParamInfo<Refusal>& refusal) { return std::string(refusal.param.name); });

// The unpacked update in a folder whose name holds a single quote: both levels of quoting undone
// by the real shells, the updater installs from it.
TEST_F(UpdateInstall, ATargetWithASingleQuoteReachesTheUpdaterIntact) {
    const fs::path folder = "/tmp/it's here";
    fs::create_directories(folder);
    ::chown(folder.c_str(), testUser, testUser);
    const pid_t driver = startDriver(folder.string());
    const std::string command = plannedCommand(driver);
    ASSERT_FALSE(command.empty()) << history(driver);
    const Outcome run = runAsRoot(command);
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(lastResult().value("status", ""), "installed") << lastResult().dump() << stageRecords();
    EXPECT_EQ(checkAfter(), "91");
}

} // namespace
} // namespace ostrel
