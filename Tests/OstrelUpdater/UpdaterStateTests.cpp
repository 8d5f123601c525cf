/*
 * Checks how `UpdaterState` guards the folders and records of an update on a real file system. The
 * storage tests spoil one property of a sound layout at a time, such as a mode, an owner or a
 * link, and compare the resulting sentence, where an empty one means success. The record tests
 * share a fixture with a ready stage and cover reading, replacing, publishing and failure records.
 * Several cases hand files to user 65534, which needs root.
 */
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OstrelUpdater/UpdaterState.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "UpdaterTestSupport.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::failureOf;
using testing::slurp;
using testing::TempFolder;
using testing::writeFile;

// Has the form `secureStage` accepts; the shorter "transaction-1" below is refused as a location.
const std::string stateStage = "transaction-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Gives each test a fresh update root holding one stage folder that is closed to other users.
class UpdaterRecords : public ::testing::Test {
protected:
    TempFolder folder_;
    UpdaterState state_{testing::layoutIn(folder_.path())};
    std::string stage_ = state_.rootPath(stateStage);

    void SetUp() override {
        fs::create_directory(stage_);
        ::chmod(stage_.c_str(), 0700);
    }
};

// Each row changes one thing about a sound layout and names the sentence that must come back.
// Folders above the stage answer with the storage sentence, the stage itself with the recovery
// storage one, and a path that is no stage of this root with the location one.
TEST(UpdaterStorage, StorageAndStageMustBeTheOwnersRealFoldersClosedToOthers) {
    struct Case {
        std::string name;
        std::function<void(const UpdaterState&, const std::string& stage)> spoil;
        std::string stage; // relative to the update root; empty: the good stage
        std::string sentence;
    };
    // Moves the real folder aside and leaves a link to it. Owner and mode seen through the link
    // are still right, so only a check of the path itself can tell the difference.
    auto linkInPlace = [](const std::string& path) {
        fs::rename(path, path + ".real");
        fs::create_directory_symlink(path + ".real", path);
    };
    std::vector<Case> cases{
        {"sound", [](auto&, auto&) {}, "", ""},
        {"group-writable support folder",
         [](const UpdaterState& s, auto&) { ::chmod(s.layout.storageChain[1].c_str(), 0775); }, "",
         UpdaterState::unsafeStorage},
        {"update root a link to a root-owned folder", [&](const UpdaterState& s, auto&) { linkInPlace(s.rootDirectory); },
         "", UpdaterState::unsafeStorage},
        {"stage writable by others", [](auto&, const std::string& stage) { ::chmod(stage.c_str(), 0702); }, "",
         UpdaterState::unsafeRecoveryStorage},
        {"stage a link", [&](auto&, const std::string& stage) { linkInPlace(stage); }, "",
         UpdaterState::unsafeRecoveryStorage},
        {"stage another owner's",
         [](auto&, const std::string& stage) { ASSERT_EQ(::chown(stage.c_str(), 65534, 65534), 0); }, "",
         UpdaterState::unsafeRecoveryStorage},
        {"not a transaction folder", [](auto&, auto&) {}, "transaction-1", UpdaterState::invalidRecoveryLocation},
        {"outside the update root", [](auto&, auto&) {}, "../" + stateStage, UpdaterState::invalidRecoveryLocation},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, because the damage done by `spoil` is not undone.
        TempFolder folder;
        UpdaterState state{testing::layoutIn(folder.path())};
        const std::string stage = state.rootPath(stateStage);
        fs::create_directory(stage);
        ::chmod(stage.c_str(), 0700);
        c.spoil(state, stage);
        // The two rows with a path of their own are refused for that path, while the good stage
        // still exists beside it.
        const std::string checked = c.stage.empty() ? stage : state.rootPath(c.stage);
        EXPECT_EQ(failureOf([&] { state.secureStage(checked); }), c.sentence) << c.name;
    }
}

// The storage is made only where nothing is; whatever is already there is judged as it is, never
// repaired, and a link in the update root's place is neither followed nor is its target touched.
TEST(UpdaterStorage, CreatingTheStorageMakesWhatIsMissingAndRefusesWhatIsUnsafe) {
    // `arrange` receives a path outside the storage, not yet created, which some rows use as the
    // target of a link.
    struct Case {
        std::string name;
        std::function<void(const UpdaterState&, const fs::path& elsewhere)> arrange;
        std::string sentence;
    };
    // Reads the entry itself without following a link, and gives 0 when nothing is there. The
    // later checks use that 0 to tell a missing folder from one whose mode must be preserved.
    auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    // Removing the support folder also takes the update root inside it, so that row needs two
    // folders made again. In the last row the root is missing and its parent is unsafe, so the
    // refusal must come before anything is created.
    const std::vector<Case> cases{
        {"all there", [](auto&, auto&) {}, ""},
        {"no update root", [](const UpdaterState& s, auto&) { fs::remove(s.rootDirectory); }, ""},
        {"no support folder", [](const UpdaterState& s, auto&) { fs::remove_all(s.layout.storageChain[1]); }, ""},
        {"group-writable update root", [](const UpdaterState& s, auto&) { ::chmod(s.rootDirectory.c_str(), 0775); },
         UpdaterState::unsafeStorage},
        {"update root writable by others", [](const UpdaterState& s, auto&) { ::chmod(s.rootDirectory.c_str(), 0757); },
         UpdaterState::unsafeStorage},
        {"update root a link to a closed folder",
         [](const UpdaterState& s, const fs::path& elsewhere) {
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::remove(s.rootDirectory);
             fs::create_directory_symlink(elsewhere, s.rootDirectory);
         },
         UpdaterState::unsafeStorage},
        {"update root a link to nothing",
         [](const UpdaterState& s, const fs::path& elsewhere) {
             // `elsewhere` is never created here, so the link dangles. Code that followed it could
             // take the root for missing and create a folder at the target.
             fs::remove(s.rootDirectory);
             fs::create_directory_symlink(elsewhere, s.rootDirectory);
         },
         UpdaterState::unsafeStorage},
        {"group-writable support folder, no update root",
         [](const UpdaterState& s, auto&) {
             fs::remove(s.rootDirectory);
             ::chmod(s.layout.storageChain[1].c_str(), 0775);
         },
         UpdaterState::unsafeStorage},
    };
    // The mode of a new folder is filtered by the umask, so a fixed value keeps the expected 0755
    // independent of the shell that started the tests. It applies to the whole process and is put
    // back after the loop.
    const mode_t mask = ::umask(022); // as the updater runs
    for (const auto& c : cases) {
        TempFolder folder;
        UpdaterState state{testing::layoutIn(folder.path())};
        const fs::path elsewhere = folder / "elsewhere";
        c.arrange(state, elsewhere);
        const bool linked = fs::is_symlink(state.rootDirectory);
        // Taken after `arrange` and before `createStorage`, so that they describe exactly what the
        // call finds.
        const auto before = mode(state.rootDirectory), targetBefore = mode(elsewhere);
        EXPECT_EQ(failureOf([&] { state.createStorage(); }), c.sentence) << c.name;
        if (c.sentence.empty()) {
            // Checks the whole chain, both folders that were just made and those that were already
            // there.
            for (const auto& made : state.layout.storageChain) EXPECT_EQ(mode(made), 0755u) << c.name << " " << made;
        } else if (before != 0) {
            // An unsafe folder keeps its mode: 0775 must still be 0775 afterwards, not tightened
            // to 0755.
            EXPECT_EQ(mode(state.rootDirectory), before) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(state.rootDirectory)) << "nothing made inside an unsafe folder: " << c.name;
        }
        EXPECT_EQ(fs::is_symlink(state.rootDirectory), linked) << c.name;
        // For the closed folder this compares 0700 with 0700; for the dangling link 0 with 0,
        // which means nothing was made at the target.
        EXPECT_EQ(mode(elsewhere), targetBefore) << "the link's target is untouched: " << c.name;
    }
    ::umask(mask);
}

// Each row plants something different at the same path, and `load` must answer all of them with
// one sentence. Opening a FIFO for reading normally blocks until a writer comes, so a careless
// open would hang the test rather than fail it.
TEST_F(UpdaterRecords, UnsafeRecordsAreRefusedWithoutBeingFollowedOrWaitedOn) {
    const std::string record = stage_ + "/journal.json";
    const std::string elsewhere = folder_ / "elsewhere.json";
    // The link's target is itself a valid record, so the refusal can only come from the link.
    writeFile(elsewhere, "{\"newBuild\":91}");

    struct Case {
        std::string name;
        std::function<void()> plant;
    };
    std::vector<Case> cases{
        {"link", [&] { fs::create_symlink(elsewhere, record); }},
        {"FIFO", [&] { ::mkfifo(record.c_str(), 0600); }},
        {"group-writable",
         [&] {
             // The mode given at creation may lose bits to the umask; the `chmod` that follows
             // makes the group write bit certain.
             writeFile(record, "{}", 0620);
             ::chmod(record.c_str(), 0620);
         }},
        {"another owner's",
         [&] {
             writeFile(record, "{}");
             ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
         }},
        {"not an object", [&] { writeFile(record, "[1,2]"); }},
    };
    for (const auto& c : cases) {
        // Removes a planted link itself and not its target, and does nothing on the first pass,
        // when the path is still free.
        fs::remove(record);
        c.plant();
        EXPECT_EQ(failureOf([&] { state_.load(record); }), UpdaterState::invalidRecord) << c.name;
    }
    fs::remove(record);
    EXPECT_NE(errorOf([&] { state_.load(record); }), "") << "a missing record is a read error";
    // The same bytes as the link's target, now in a plain file, are accepted at the same path.
    writeFile(record, "{\"newBuild\":91}");
    EXPECT_EQ(state_.load(record)["newBuild"], 91);
}

// The text comes back exactly as written, including a final newline. "applying" is shorter than
// the "committed\n" before it, so leftovers of the old text would show.
TEST_F(UpdaterRecords, StateIsReadWholeAndUnreadableReadsAsUnknown) {
    EXPECT_EQ(state_.readState(stage_), "unknown");
    state_.state(stage_, "committed\n");
    EXPECT_EQ(state_.readState(stage_), "committed\n");
    state_.state(stage_, "applying");
    EXPECT_EQ(state_.readState(stage_), "applying");
    struct stat info {};
    ASSERT_EQ(::stat((stage_ + "/state").c_str(), &info), 0);
    // Stage state is private to the owner, unlike the 0644 of the public status record.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    fs::remove(stage_ + "/state");
    fs::create_symlink(folder_ / "planted", stage_ + "/state");
    // The target holds a valid state word, so "unknown" shows that the link was not followed.
    writeFile(folder_ / "planted", "committed");
    EXPECT_EQ(state_.readState(stage_), "unknown");
}

// The new record must take over the name. Writing through the link would have overwritten
// "precious" in the target.
TEST_F(UpdaterRecords, WritingARecordReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    const std::string target = folder_ / "victim";
    writeFile(target, "precious");
    const std::string status = state_.rootPath("status.json");
    fs::create_symlink(target, status);

    state_.publicBusy(true);
    EXPECT_EQ(slurp(target), "precious");
    EXPECT_FALSE(fs::is_symlink(status));
    auto record = state_.load(status);
    EXPECT_EQ(record["updating"], true);
    struct stat info {};
    ASSERT_EQ(::stat(status.c_str(), &info), 0);
    // Other users have to be able to read the busy flag, hence 0644.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(UpdaterRecords, CompletionPublishesResultThenBusyFlagThenDoneWithPassiveKeysWhenFanless) {
    state_.publicBusy(true);
    state_.publishCompletion(stage_, {{"status", "installed"}, {"build", 91}, {"at", 5.0}});
    auto result = state_.load(state_.rootPath("last-result.json"));
    // No cooling capability is set yet, so the result holds just the keys that were passed in.
    EXPECT_EQ(result, json::Json({{"status", "installed"}, {"build", 91}, {"at", 5.0}}));
    // Pins the bytes: keys in sorted order, no spaces, and 5.0 kept as a decimal rather than
    // shortened to 5.
    EXPECT_EQ(slurp(state_.rootPath("last-result.json")), "{\"at\":5.0,\"build\":91,\"status\":\"installed\"}");
    EXPECT_EQ(state_.load(state_.rootPath("status.json"))["updating"], false);
    EXPECT_EQ(slurp(stage_ + "/command"), "done");

    // A capability built from an empty fan list stands for a fanless machine; publishing then adds
    // the two cooling keys to whatever result it is given.
    state_.insuranceCapability = UpdateCoolingCapability(std::vector<ControlledFan>{});
    state_.publishCompletion(stage_, {{"status", "cancelled"}});
    result = state_.load(state_.rootPath("last-result.json"));
    EXPECT_EQ(result["passiveCooling"], true);
    EXPECT_EQ(result["nativeSystemOnly"], false);

    // The first failing write stops the rest: the busy flag stays set.
    state_.publicBusy(true);
    // Clears the "done" left by the earlier calls, which would otherwise defeat the last check.
    fs::remove(stage_ + "/command");
    fs::remove(state_.rootPath("last-result.json"));
    // A folder in the result's place makes that write fail. As the flag and the command come after
    // it, both must be untouched: still busy, and no command file.
    fs::create_directory(state_.rootPath("last-result.json"));
    EXPECT_NE(errorOf([&] { state_.publishCompletion(stage_, {{"status", "installed"}}); }), "");
    EXPECT_EQ(state_.load(state_.rootPath("status.json"))["updating"], true);
    EXPECT_FALSE(fs::exists(stage_ + "/command"));
}

TEST_F(UpdaterRecords, FailureRecordsGoIntoTheOwnedStageOnlyAndCarryToolDetails) {
    auto failure = std::make_exception_ptr(UpdateProcessFailure("launchctl", 3, "no such job"));
    // No stage is owned yet, so the call must neither write a record nor throw.
    state_.recordFailure(failure, "restart-helper", "failure.json");
    EXPECT_FALSE(fs::exists(stage_ + "/failure.json"));

    state_.ownedStage = stage_;
    state_.now = [] { return 1000.5; };
    state_.recordFailure(failure, "restart-helper", "failure.json");
    // A tool failure keeps its general sentence as the message, while the tool's name, exit status
    // and last output go under keys of their own.
    EXPECT_EQ(state_.load(stage_ + "/failure.json"), json::Json({{"phase", "restart-helper"},
                                                                 {"message", UpdateProcessFailure::sentence},
                                                                 {"at", 1000.5},
                                                                 {"childTool", "launchctl"},
                                                                 {"childExitStatus", 3},
                                                                 {"childDiagnosticTail", "no such job"}}));
    state_.recordFailure(std::make_exception_ptr(UpdateFailure("Invalid update request.")), "request",
                         "terminal-error.json");
    // A plain `UpdateFailure` has no tool behind it, so those keys are left out instead of being
    // written empty.
    EXPECT_FALSE(state_.load(stage_ + "/terminal-error.json").contains("childTool"));
}

} // namespace
} // namespace ostrel
