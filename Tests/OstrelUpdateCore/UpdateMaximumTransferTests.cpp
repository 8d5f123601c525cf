/*
 * Checks how the update code decides that a running guardian still holds the fans at maximum
 * during a transfer. The fixture builds a complete, acceptable transfer on disk in a temporary
 * folder, with a live signed process behind it; a test then spoils one part and compares the
 * sentence of the resulting failure, where an empty string means acceptance. JSON edits stay in
 * memory until writeAll puts them on disk. The later tests need no process and address the
 * protected JSON reader, the record's fields, the presence test and the fan rule directly.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdateMaximumTransfer.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "Platform/Foundation/ProtectedFile.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "TestSupport.hpp"
#include "Tests/Support/ChildProcesses.hpp"

namespace ostrel {
namespace {

using json::Json;
using testing::failureOf;
using testing::fan;
using testing::TempFolder;
using testing::writeFile;

// The time handed to the checks as the caller's. A quarter second is exact in binary, so
// subtracting 300 gives a record exactly 300 s old, with no rounding to blur the limit.
constexpr double transferNow = 1'800'000'000.25;
// Serves both as a real folder name in the fixture and as plain text in the metadata test, which
// refuses names without a whole UUID after the prefix.
constexpr const char* stageName = "transaction-6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B";

// Starts the program with the single argument 30 and does not wait for it, so the caller has to
// reap the child. For a copy of sleep this means 30 seconds of life: a test that needs the process
// alive must finish its checks within that time. Returns -1 when the launch fails.
pid_t spawn(const std::string& program) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

// A hot transfer as the updater leaves it: the root-owned folders, a stage with the guardian's
// program (a copy of sleep(1), running), its heartbeat and journal, and the record.
class MaxTransfer : public ::testing::Test {
protected:
    // The order matters: the storage must exist before the stage, the program must be signed
    // before it starts, and the record can only be written once the guardian's process number is
    // known.
    void SetUp() override {
        OSTREL_REQUIRE_ROOT();
        environment_ = UpdateMaximumTransfer::Environment::under(folder_.path().string());
        for (const auto& path : environment_.storageFolders) std::filesystem::create_directories(path);
        // A second pass sets the modes explicitly, because those given at creation depend on the
        // umask, and group-writable storage is refused.
        for (const auto& path : environment_.storageFolders) ::chmod(path.c_str(), 0755);
        stage_ = environment_.updateRoot + "/" + stageName;
        // The stage is open to its owner alone; the table of broken links shows that 0750 is
        // already refused.
        std::filesystem::create_directory(stage_);
        ::chmod(stage_.c_str(), 0700);
        std::filesystem::copy_file("/bin/sleep", stage_ + "/OstrelUpdater");
        ::chmod((stage_ + "/OstrelUpdater").c_str(), 0755);
        // Signed by a maker key this test trusts, before it runs.
        auto maker = codesigning::SigningKey::generate();
        // The store binds this generated key to the team. A signature naming the same team but
        // made with another key does not satisfy it, which the untrusted maker case relies on.
        codesigning::trustMaker(folder_.path() / "trust", FanControlIdentity::team, maker);
        codesigning::signProgram(stage_ + "/OstrelUpdater", FanControlIdentity::app, FanControlIdentity::team, "", maker);
        guardian_ = spawn(stage_ + "/OstrelUpdater");
        // A failed spawn gives -1, and process 1 is refused as a guardian by the metadata check.
        ASSERT_GT(guardian_, 1);
        trustIn(folder_.path() / "trust");

        // Ten seconds old, well inside the 300 s that a record may age.
        record_ = Json{{"build", "87"},
                       {"created", transferNow - 10},
                       {"guardianPID", guardian_},
                       {"stage", stage_},
                       {"version", 1}};
        // Two fans, each with a target 5 rpm below its maximum and forced mode 1. The heartbeat is
        // 0.2 s old at the caller's time, so it counts as live.
        heartbeat_ = Json{{"at", transferNow - 0.2},      {"maximum", true},     {"holding", true},
                          {"observing", false},           {"spinning", true},    {"fan_minimums", {1200, 1300}},
                          {"fan_maximums", {6000, 6500}}, {"fan_modes", {1, 1}}, {"fan_targets", {5995, 6495}},
                          {"fan_rpm", {5800, 6300}}};
        // The limits under cooling must equal those in the heartbeat; changing only one of the two
        // files is refused as a changed capability.
        journal_ = Json{{"cooling", {{"fan_minimums", {1200, 1300}}, {"fan_maximums", {6000, 6500}}}},
                        {"nativeSystemOnly", false},
                        {"state", "applying"}};
        writeAll();
    }
    // Runs even when SetUp stopped early, so endChild may be given the initial -1.
    void TearDown() override { testing::endChild(guardian_); }

    // Writes all three files anew, which also brings back one that was deleted and undoes a
    // loosened mode. A case that edits JSON must call it, while a case that removes a file or
    // changes its mode must not call it afterwards.
    void writeAll() {
        ProtectedFile::write(json::dump(record_), recordPath(), 0600);
        ProtectedFile::write(json::dump(heartbeat_), stage_ + "/guard.json", 0600);
        ProtectedFile::write(json::dump(journal_), stage_ + "/journal.json", 0600);
    }
    // Installs a guardian check that notes the program's path and then verifies its signature
    // against the given store. The store path is captured by value, so the closure outlives the
    // argument. The path is noted before the verification, so refused programs are listed too.
    void trustIn(const std::filesystem::path& store) {
        environment_.validateGuardian = [this, store](const std::string& program) {
            validated_.push_back(program);
            UpdateSignature::validateCode(program, std::string(FanControlIdentity::app), false,
                                          codesigning::TrustStore(store));
        };
    }
    std::string recordPath() const { return environment_.updateRoot + "/max-transfer.json"; }
    // Gives the failure's sentence, or an empty string on success. The environment is read at the
    // time of the call, so a hook or a user number changed just before takes effect.
    std::string validate(const std::string& build = "87") {
        return failureOf([&] { UpdateMaximumTransfer::validate(build, transferNow, environment_); });
    }

    TempFolder folder_;
    UpdateMaximumTransfer::Environment environment_;
    std::string stage_;
    pid_t guardian_ = -1;
    // Programs passed to the guardian check, in order of the calls.
    std::vector<std::string> validated_;
    // Working copies of the three files; a change here has no effect on the checks until writeAll.
    Json record_, heartbeat_, journal_;
};

TEST_F(MaxTransfer, ALiveSignedGuardianHoldingMaxIsInForce) {
    EXPECT_EQ(validate(), "");
    // Exactly one signature check, and of the program inside the stage.
    EXPECT_EQ(validated_, std::vector<std::string>{stage_ + "/OstrelUpdater"});
    EXPECT_TRUE(UpdateMaximumTransfer::present(recordPath()));
}

// The guardian rewrites its heartbeat while the daemon checks the guardian's signature: a heartbeat
// written after the caller's time counts once it is judged at a time taken after the read.
TEST_F(MaxTransfer, AHeartbeatWrittenDuringTheCheckIsJudgedAfterItWasRead) {
    // Dated 0.1 s after the caller's time. Judged at that time it lies in the future and is
    // refused; judged at +0.3 it is 0.2 s old and accepted; judged at +1.2 it is 1.1 s old and
    // refused.
    heartbeat_["at"] = transferNow + 0.1;
    writeAll();
    EXPECT_EQ(validate(), "Live Max protection is not confirmed.") << "judged at the caller's time";
    environment_.now = [] { return transferNow + 0.3; };
    EXPECT_EQ(validate(), "");
    environment_.now = [] { return transferNow + 1.2; };
    EXPECT_EQ(validate(), "Live Max protection is not confirmed.") << "stale by the time it was read";
}

TEST_F(MaxTransfer, EachBrokenLinkHasItsSentence) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::string sentence;
    };
    // Filled in by one case and ended after the loop, because that process must still be running
    // when validate looks at it.
    pid_t stranger = -1;
    // The lambdas work on the fixture by reference and run one at a time in the loop below, not
    // while the table is built.
    const std::vector<Case> cases{
        {"not root", [&] { environment_.effectiveUser = 501; }, "Max transfer requires the root helper."},
        {"group-writable storage", [&] { ::chmod(environment_.storageFolders[1].c_str(), 0775); },
         "Unsafe Max transfer storage."},
        {"storage not root's", [&] { (void)::chown(environment_.storageFolders[0].c_str(), 1, 0); },
         "Unsafe Max transfer storage."},
        {"no record", [&] { std::filesystem::remove(recordPath()); }, "Missing protected Max transfer record."},
        {"readable record", [&] { ::chmod(recordPath().c_str(), 0640); }, "Unsafe Max transfer record."},
        {"other build", [&] { record_["build"] = "86", writeAll(); }, "Invalid or expired Max transfer."},
        {"guardian gone",
         [&] {
             // Waiting for the child removes it from the process table, so its number no longer
             // stands for a process. Left unreaped, it would still be listed there.
             pid_t ended = spawn("/bin/true");
             ::waitpid(ended, nullptr, 0);
             record_["guardianPID"] = ended;
             writeAll();
         },
         "Max guardian is no longer alive."},
        {"open stage", [&] { ::chmod(stage_.c_str(), 0750); }, "Unsafe Max transaction."},
        {"another program",
         [&] {
             // Alive, but started from /bin and not from the stage: a living process with the
             // recorded number is not enough.
             stranger = spawn("/bin/sleep");
             record_["guardianPID"] = stranger;
             writeAll();
         },
         "Max guardian identity changed."},
        {"guardian of an untrusted maker",
         [&] {
             // This second store trusts the same team through a different key, so the guardian's
             // signature fails although its identifier and team are right.
             codesigning::trustMaker(folder_.path() / "other-trust", FanControlIdentity::team,
                                     codesigning::SigningKey::generate());
             trustIn(folder_.path() / "other-trust");
         },
         "Ostrel's developer signature could not be verified."},
        {"no heartbeat", [&] { std::filesystem::remove(stage_ + "/guard.json"); },
         "Missing protected Max transfer record."},
        {"journal without nativeSystemOnly", [&] { journal_.erase("nativeSystemOnly"), writeAll(); },
         "Protected Max capability changed."},
        {"native-only journal", [&] { journal_["nativeSystemOnly"] = true, writeAll(); },
         "Protected Max capability changed."},
        {"passive journal",
         [&] {
             // The members are there but name no fans, while the heartbeat still reports two.
             journal_["cooling"] = {{"fan_minimums", Json::array()}, {"fan_maximums", Json::array()}}, writeAll();
         },
         "Protected Max capability changed."},
        {"journal without cooling", [&] { journal_.erase("cooling"), writeAll(); }, "Protected Max capability changed."},
        {"heartbeat of other fans",
         [&] {
             // The second fan claims 6600 where the journal has 6500.
             heartbeat_["fan_maximums"] = {6000, 6600}, writeAll();
         },
         "Protected Max capability changed."},
        {"stale heartbeat", [&] { heartbeat_["at"] = transferNow - 1, writeAll(); },
         "Live Max protection is not confirmed."},
        {"fan back with macOS",
         [&] {
             // One fan out of two in mode 0 is enough for a refusal.
             heartbeat_["fan_modes"] = {1, 0}, writeAll();
         },
         "Live Max protection is not confirmed."},
    };
    const auto saved = std::make_tuple(record_, heartbeat_, journal_);
    const auto savedEnvironment = environment_;
    for (const auto& c : cases) {
        std::tie(record_, heartbeat_, journal_) = saved;
        // Restored ahead of the folder loop, which reads its paths from the environment; this also
        // puts back the user number and the guardian check that some cases replace.
        environment_ = savedEnvironment;
        for (const auto& path : environment_.storageFolders)
            ::chmod(path.c_str(), 0755), (void)::chown(path.c_str(), 0, 0);
        ::chmod(stage_.c_str(), 0700);
        // Comes after modes and owners are repaired and before the next break, so that each case
        // differs from a valid transfer in one respect only.
        writeAll();
        c.breakIt();
        EXPECT_EQ(validate(), c.sentence) << c.name;
    }
    testing::endChild(stranger);
}

TEST(ProtectedJSON, JudgesTheOpenFileBeforeReadingIt) {
    OSTREL_REQUIRE_ROOT();
    TempFolder folder;
    const std::string file = folder / "record.json";
    // Reads the file afresh on each call, with 8192 bytes as the largest size allowed.
    auto read = [&] { UpdateMaximumTransfer::protectedJSON(file, 8192); };
    const std::string missing = "Missing protected Max transfer record.", unsafe = "Unsafe Max transfer record.";

    // 8192 bytes in all: an object padded with blanks.
    std::string exact = "{\"a\":1}" + std::string(8192 - 7, ' ');
    writeFile(file, exact);
    EXPECT_EQ(failureOf(read), "");
    // At 8193 bytes the file is refused, so the limit itself is still allowed.
    writeFile(file, exact + " ");
    EXPECT_EQ(failureOf(read), unsafe);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
    };
    // A symbolic link counts as missing even though its target is a good file, whereas a second
    // hard link is unsafe. Nothing ever writes to the FIFO, so a reader that opened it in blocking
    // mode would hang here.
    const std::vector<Case> cases{
        {"absent", [] {}, missing},
        {"symbolic link", [&] { writeFile(folder / "real", "{}"), ::symlink((folder / "real").c_str(), file.c_str()); },
         missing},
        {"group readable", [&] { writeFile(file, "{}", 0640); }, unsafe},
        {"second link", [&] { writeFile(file, "{}"), ::link(file.c_str(), (folder / "other").c_str()); }, unsafe},
        {"empty", [&] { writeFile(file, ""); }, unsafe},
        {"folder", [&] { std::filesystem::create_directory(file); }, unsafe},
        {"FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, unsafe},
        {"not owned by root", [&] { writeFile(file, "{}"), (void)::chown(file.c_str(), 1, 1); }, unsafe},
        {"not an object", [&] { writeFile(file, "[1]"); }, unsafe},
    };
    for (const auto& c : cases) {
        // Deleting the entry instead of overwriting it gives every case a new file, so the type,
        // mode, owner or link count of the previous case cannot carry over. remove_all also copes
        // with the folder case and removes a link without touching its target.
        std::filesystem::remove_all(file);
        std::filesystem::remove(folder / "other");
        c.arrange();
        EXPECT_EQ(failureOf(read), c.sentence) << c.name;
    }
    // Truncated JSON in an otherwise acceptable file passes the file checks, and the decoder's own
    // exception comes through instead of the unsafe sentence.
    writeFile(file, "{\"a\":");
    EXPECT_THROW(read(), json::JsonDecodeError);
}

TEST(UpdateMaximumTransferRecord, MetadataChecksEveryField) {
    const std::string root = "/Library/Application Support/OstrelUpdates";
    const std::string stage = root + "/" + stageName;
    // At 299.5 s the record is just young enough; the first refused entry is exactly 300 s old.
    const Json good{{"build", "87"},
                    {"created", transferNow - 299.5},
                    {"guardianPID", 4242},
                    {"stage", stage},
                    {"version", 1}};
    EXPECT_EQ(UpdateMaximumTransfer::metadata(good, "87", transferNow), (UpdateMaximumTransfer::Metadata{stage, 4242}));

    // Each entry replaces one member of the good record. 2147483648 is 2^31, one more than a
    // signed 32-bit number holds. The path with a dot inside leads to the same folder, yet is
    // refused because the stage must be written in its plain form.
    const std::vector<std::pair<const char*, Json>> refused{
        {"300 s old", {{"created", transferNow - 300}}},
        {"from the future", {{"created", transferNow + 1}}},
        {"created as text", {{"created", "1800000000"}}},
        {"guardian 1", {{"guardianPID", 1}}},
        {"guardian beyond 32 bits", {{"guardianPID", 2147483648LL}}},
        {"guardian as Boolean", {{"guardianPID", true}}},
        {"version 2", {{"version", 2}}},
        {"build 86", {{"build", "86"}}},
        {"build as number", {{"build", 87}}},
        {"trailing slash", {{"stage", stage + "/"}}},
        {"dot inside", {{"stage", root + "/./" + stageName}}},
        {"other folder", {{"stage", std::string("/Library/Application Support/") + stageName}}},
        {"not a UUID", {{"stage", root + "/transaction-update"}}},
        {"UUID and more", {{"stage", stage + "x"}}},
        {"relative", {{"stage", std::string("OstrelUpdates/") + stageName}}},
        {"no stage", {{"stage", nullptr}}},
    };
    for (const auto& [name, change] : refused) {
        // A fresh copy, so that changes do not add up.
        auto record = good;
        record.update(change);
        EXPECT_EQ(failureOf([&] { UpdateMaximumTransfer::metadata(record, "87", transferNow); }),
                  "Invalid or expired Max transfer.")
            << name;
    }
}

TEST(UpdateMaximumTransferRecord, PresentUnlessCertainlyAbsent) {
    TempFolder folder;
    EXPECT_FALSE(UpdateMaximumTransfer::present(folder / "max-transfer.json"));
    // The link's target does not exist, so following it would report absence; the entry itself is
    // there and counts as present.
    std::filesystem::create_symlink(folder / "nowhere", folder / "max-transfer.json");
    EXPECT_TRUE(UpdateMaximumTransfer::present(folder / "max-transfer.json"));
    testing::writeFile(folder / "file", "");
    EXPECT_TRUE(UpdateMaximumTransfer::present(folder / "file/max-transfer.json")); // not a folder: cannot tell
    EXPECT_EQ(UpdateMaximumTransfer::path(), "/Library/Application Support/OstrelUpdates/max-transfer.json");
}

TEST(UpdateMaximumFans, EveryFanForcedAtMaximum) {
    // 5700 rpm is 95 percent of the 6000 maximum and just passes, while 5699 fails. A target 5 rpm
    // below the maximum is accepted, 10 below is not.
    EXPECT_TRUE(UpdateMaximumFans::valid({fan(0, 1800, 6000, 5700, 5995, 1, 1500)}));
    EXPECT_FALSE(UpdateMaximumFans::valid({fan(0, 1800, 6000, 5699, 5995, 1, 1500)}));
    EXPECT_FALSE(UpdateMaximumFans::valid({}));
    // Fan numbers must be unique and start at 0: two fans 0 or a lone fan 1 are refused, while
    // fans 1 and 0 in reverse order pass.
    EXPECT_FALSE(UpdateMaximumFans::valid({fan(0, 1800, 6000, 5700, 5995, 1), fan(0, 1800, 6000, 5700, 5995, 1)}));
    EXPECT_FALSE(UpdateMaximumFans::valid({fan(1, 1800, 6000, 5700, 5995, 1)}));
    EXPECT_FALSE(UpdateMaximumFans::valid({fan(0, 1800, 6000, 5700, 5995, 0)}));
    EXPECT_FALSE(UpdateMaximumFans::valid({fan(0, 1800, 6000, 5700, 5990, 1)}));
    EXPECT_TRUE(UpdateMaximumFans::valid({fan(1, 1800, 6000, 5700, 5995, 1), fan(0, 1800, 6000, 5700, 5995, 1)}));
}

} // namespace
} // namespace ostrel
