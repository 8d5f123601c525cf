/*
 * Drives UpdateSettingsService through an install by giving it hooks in place of outside steps:
 * preparing yields a shell script, authorizing is handed a command, and waiting only counts.
 * Control passes from installArchive or chooseLocalUpdate through the hooks while the test runs
 * the main queue until installing() turns false. The fixture's fields carry the test's choices
 * into the hooks and the hooks' records back out. Choices must be set before the hook that reads
 * them runs, and records are read once the install has ended.
 */
#include "Kaltro/Updates/UpdateLaunchPlan.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Tests/Kaltro/Updates/UpdateTestSupport.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrel {
namespace {

using testing::runMainUntil;
using Outcome = platform::AdministratorCommand::Outcome;

// The clock of each service here stands still at this second, so a record stamped t0 - 3 is three
// seconds old at the start, however long the test takes.
constexpr double t0 = 1'800'000'000;
// Holds a single quote, double quotes and a backslash, so the expected command depends on quoting
// and is not just the script pasted in.
const std::string script = "echo \"it's\" \\ done";

OstrelUpdateManifest release(std::int64_t build) {
    return OstrelUpdateManifest{"2.3", build, "https://updates.example/Ostrel.zip", std::string(64, 'a')};
}

// A service whose preparation, authorization, wait and result record the test controls; it records
// every message it shows.
struct InstallTest : ::testing::Test {
    // Also called again by table tests, for a fresh service per case.
    void SetUp() override {
        // A record left by the previous case could end the next install early.
        std::filesystem::remove(folder / "last-result.json");
        requests.clear();
        commands.clear();
        waits = 0;
        // A new service drops the message and state of the previous case. The choices in hold,
        // prepareFailure and authorization are not reset here, so a table test assigns the ones it
        // varies after calling SetUp.
        service = std::make_unique<UpdateSettingsService>(
            std::nullopt, 206, folder.path().string(), UpdateSettingsService::Fetch(), UpdateSettingsService::Transfer(),
            [] { return t0; }, false);
        UpdateSettingsService::InstallHooks hooks;
        hooks.prepare = [this](const UpdateSettingsService::InstallRequest& request) {
            requests.push_back(request);
            // installArchive returns while this wait still blocks, so preparation runs on another
            // thread. The request is recorded before the wait, which makes a held install count
            // already.
            if (hold) hold->wait();
            // The reason thrown here becomes the last message shown, and without a script the
            // authorize hook is not reached.
            if (prepareFailure) throw UpdateFailure(*prepareFailure);
            return script;
        };
        hooks.authorize = [this](const std::string& command) {
            // The hook may run on another thread than the test, so the append is locked. Tests
            // read the list without the lock, but only after the install has ended.
            std::lock_guard lock(mutex);
            commands.push_back(command);
            return authorization;
        };
        // No time passes here, which lets the 180 waits of an install without a usable record
        // finish without delay.
        hooks.wait = [this] { ++waits; };
        hooks.resultRecord = folder / "last-result.json";
        service->setInstallHooks(std::move(hooks));
        service->observe([this] { pending = true; });
    }

    // Installs and runs the main queue until the install has ended; returns the messages shown.
    std::vector<std::string> install(const std::optional<OstrelUpdateManifest>& manifest = release(207)) {
        // Observers hear before each change, so every notice sees the message that was shown until then.
        std::vector<std::string> shown{service->message()};
        // Notices about other changes add nothing, because a message equal to the last one kept is
        // skipped. The lambda refers to the local list, so this observer has to be removed before
        // the function returns.
        int token = service->observe([&] {
            if (service->message() != shown.back()) shown.push_back(service->message());
        });
        service->installArchive(folder / "Ostrel-207.zip", manifest);
        runMainUntil([&] { return !service->installing(); });
        service->removeObserver(token);
        // The last change may have no later notice to reveal it, so the final message is picked up
        // here. For a refused prompt the list is then start, verifying, asking, refused, and the
        // next line drops the start message.
        if (service->message() != shown.back()) shown.push_back(service->message());
        shown.erase(shown.begin());
        return shown;
    }
    void writeRecord(const std::string& text) { std::ofstream(folder / "last-result.json") << text; }

    testing::TempFolder folder;
    std::unique_ptr<UpdateSettingsService> service;
    std::vector<UpdateSettingsService::InstallRequest> requests;
    // When empty, preparation goes straight through; when set, it blocks until the test fulfils
    // the promise.
    std::optional<std::shared_future<void>> hold;
    std::optional<std::string> prepareFailure;
    Outcome authorization = Outcome::succeeded;
    std::mutex mutex;
    std::vector<std::string> commands;
    std::atomic<int> waits{0};
    // The observer from SetUp only ever sets this, so a test clears it right before the calls that
    // must not announce anything.
    bool pending = false;
};

TEST_F(InstallTest, AuthorizationOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> prepareFailure;
        Outcome authorization;
        std::vector<std::string> messages;
        // Counts the commands that reach the authorize hook: 0 when preparation fails, but 1 for a
        // prompt that could not start, since the hook itself reports that.
        std::size_t prompts;
    };
    const std::string verifying(UpdateSettingsService::verifyingText), asking(UpdateSettingsService::authorizationNeeded);
    const std::vector<Case> cases = {
        {"not newer",
         std::string(UpdateSettingsService::notNewer),
         Outcome::succeeded,
         {verifying, std::string(UpdateSettingsService::notNewer)},
         0},
        {"pkexec missing",
         std::nullopt,
         Outcome::notStarted,
         {verifying, asking, std::string(UpdateSettingsService::authorizationUnavailable)},
         1},
        {"dismissed or refused",
         std::nullopt,
         Outcome::notAuthorized,
         {verifying, asking, std::string(UpdateSettingsService::notAuthorized)},
         1},
    };
    for (const auto& c : cases) {
        SetUp();
        prepareFailure = c.prepareFailure;
        authorization = c.authorization;
        EXPECT_EQ(install(), c.messages) << c.name;
        EXPECT_FALSE(service->installing()) << c.name;
        EXPECT_EQ(commands.size(), c.prompts) << c.name;
    }
    // The prompt ran the launch plan's command for the prepared script.
    EXPECT_EQ(commands.back(), UpdateLaunchPlan::authorizationCommand(script));
    // Both lists were cleared for each case, so the command above and this request come from the
    // last row, which therefore has to be one that reaches the prompt.
    EXPECT_EQ(requests.back().archive, folder / "Ostrel-207.zip");
    EXPECT_EQ(requests.back().currentBuild, 206);
    EXPECT_EQ(requests.back().pid, ::getpid());
    EXPECT_EQ(requests.back().user, ::getuid());
}

// After a successful authorization the service waits and then looks for the record, again and
// again. A usable record that is already in place costs one wait, and after 180 waits the service
// gives up.
TEST_F(InstallTest, ResultWatch) {
    struct Case {
        const char* name;
        std::optional<std::string> record;
        std::string message;
        int waits;
    };
    const std::string notConfirmed(UpdateSettingsService::notConfirmed);
    // These become 1799999998.500000 and 1799999997.000000. The first is accepted and the second
    // ignored, so the limit lies somewhere between 1.5 and 3 seconds before the start.
    const std::string fresh = std::to_string(t0 - 1.5), stale = std::to_string(t0 - 3);
    // The message text is shown even beside a status of "failed". A record with a usable time but
    // no text message still ends the watch, with the general sentence, while one without a numeric
    // time counts as no record.
    const std::vector<Case> cases = {
        {"fresh at -1.5 s", R"({"at":)" + fresh + R"(,"message":"Ostrel was updated.","status":"failed"})",
         "Ostrel was updated.", 1},
        {"later than the start", R"({"at":)" + std::to_string(t0 + 40) + R"(,"message":"Done."})", "Done.", 1},
        {"a message that is the number 5", R"({"at":)" + fresh + R"(,"message":5})",
         std::string(UpdateSettingsService::installationFinished), 1},
        {"no message", R"({"at":)" + fresh + "}", std::string(UpdateSettingsService::installationFinished), 1},
        {"ignored at -3 s", R"({"at":)" + stale + R"(,"message":"old"})", notConfirmed, 180},
        {"invalid JSON", R"({"at":)", notConfirmed, 180},
        {"not an object", "[1]", notConfirmed, 180},
        {"at not a number", R"({"at":"1800000000","message":"x"})", notConfirmed, 180},
        {"no record", std::nullopt, notConfirmed, 180},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.record) writeRecord(*c.record);
        auto shown = install();
        // Guards the index below: size() - 2 is unsigned and would wrap around for a list of fewer
        // than two messages.
        ASSERT_GE(shown.size(), 3u) << c.name;
        EXPECT_EQ(shown[shown.size() - 2], UpdateSettingsService::preparingProtection) << c.name;
        EXPECT_EQ(shown.back(), c.message) << c.name;
        EXPECT_EQ(waits.load(), c.waits) << c.name;
        EXPECT_FALSE(service->installing());
    }
}

TEST_F(InstallTest, RefusedWhileInstallingAndWithoutADownload) {
    std::promise<void> release207;
    hold = release207.get_future().share();
    service->installArchive(folder / "a.zip", release(207));
    ASSERT_TRUE(service->installing());
    // Starting the install announced changes of its own. Cleared here, the flag shows only what
    // the two refused calls announce.
    pending = false;
    service->installArchive(folder / "b.zip", std::nullopt);
    service->chooseLocalUpdate();
    EXPECT_FALSE(pending);
    // Until this the prepare hook cannot return, and installing() would stay true.
    release207.set_value();
    authorization = Outcome::notAuthorized;
    runMainUntil([&] { return !service->installing(); });
    // A single request means that the second archive was dropped, not queued behind the first.
    EXPECT_EQ(requests.size(), 1u);

    // Nothing downloaded: nothing to install.
    pending = false;
    service->installDownloaded();
    EXPECT_FALSE(pending);
}

// The service goes (the application quits) while the archive is verified: no administrator prompt
// follows, so no root job starts that nobody watches.
TEST_F(InstallTest, NoPromptOnceTheServiceIsGone) {
    std::promise<void> prepared;
    hold = prepared.get_future().share();
    // Every copy of the prompt hook holds this; once it has expired the prompt can no longer run.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> hook = token;
    std::atomic<int> prompts{0};
    UpdateSettingsService::InstallHooks hooks;
    hooks.authorize = [token, &prompts](const std::string&) {
        ++prompts;
        return Outcome::notAuthorized;
    };
    // Gives up the test's own reference; while it is held, the weak pointer cannot expire.
    token.reset();
    service->setInstallHooks(std::move(hooks));
    service->installArchive(folder / "Ostrel-207.zip", release(207));
    service.reset();
    prepared.set_value();
    // Waits for the last copy of the hook to be destroyed. Reading the counter earlier would prove
    // nothing, as a prompt could still follow.
    EXPECT_TRUE(runMainUntil([&] { return hook.expired(); }));
    EXPECT_EQ(prompts.load(), 0);
}

// A chosen file is judged before it is read: a FIFO, a device or a huge file ends the install with the
// archive sentence at once, never a hang or a read of gigabytes; a missing one with the read error.
TEST_F(InstallTest, ChosenFileThatIsNoArchiveEndsTheInstall) {
    const std::string fifo = folder / "x.zip", sparse = folder / "huge.zip", empty = folder / "empty.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(sparse).close();
    // One byte over 128 MiB, 134217729 bytes. Resizing an empty file sets the length without
    // writing that much data.
    std::filesystem::resize_file(sparse, 128ull * 1024 * 1024 + 1);
    std::ofstream(empty).close();
    const std::string invalid = "Invalid update archive.";
    // Opening a FIFO that has no writer normally blocks and /dev/zero never ends, so both would
    // hang an install that simply read the file.
    const struct {
        std::string chosen;
        std::string message;
    } cases[] = {
        {fifo, invalid},
        {"/dev/zero", invalid},
        {sparse, invalid},
        {empty, invalid},
        {folder / "missing.zip", "Could not read the update archive: No such file or directory"},
    };
    for (const auto& c : cases) {
        UpdateSettingsService plain(
            std::nullopt, 206, folder.path().string(), {}, {}, [] { return t0; }, false);
        // No prepare hook is set, so the service's own preparation judges the file.
        UpdateSettingsService::InstallHooks hooks;
        hooks.chooseArchive = [&] { return std::optional<std::string>(c.chosen); };
        hooks.authorize = [](const std::string&) {
            ADD_FAILURE() << "no prompt for a file that is no archive";
            return Outcome::notAuthorized;
        };
        plain.setInstallHooks(std::move(hooks));
        plain.chooseLocalUpdate();
        // Choosing only starts the install. Even a file that will be refused leaves it running
        // until the main queue has delivered the result.
        EXPECT_TRUE(plain.installing());
        EXPECT_TRUE(runMainUntil([&] { return !plain.installing(); })) << c.chosen;
        EXPECT_EQ(plain.message(), c.message) << c.chosen;
    }
}

} // namespace
} // namespace ostrel
