/*
 * Exercises the marker file that claims fan recovery: claim creates and persists it, validation
 * checks its kind, owner, mode and text, exists only looks, and clear removes it. Each test works
 * in a fresh temporary folder, where path_ names a marker that does not exist at first. The
 * Operations hooks replace the write, sync, close and remove steps, so failures can be produced at
 * will and the cleanup after them counted. The owner checks and the chown need the tests to run as
 * root.
 */
#include "FanControlCore/FanControlError.hpp"
#include "FanControlCore/RecoveryOwnershipMarker.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// 23 bytes with the newline; the size checks, the short-write sequence and the lookalike text
// further down all depend on that length.
constexpr std::string_view markerText = "Ostrel fan recovery v1\n";

class RecoveryOwnershipMarkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "marker-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "fanhelper.owned").string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The inner block closes the stream before chmod, so the content is written before a mode such
    // as 0400 is set. The explicit chmod gives the exact bits whatever the umask is.
    void writeFile(const fs::path& path, std::string_view content, mode_t mode = 0600) {
        {
            std::ofstream out(path, std::ios::binary);
            out << content;
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Runs the validation with a deadline, so a marker that blocks the open fails the test instead of
    // hanging it. Empty when the marker was accepted.
    std::optional<std::string> validationError() {
        RecoveryOwnershipMarker marker(path_);
        // launch::async forces a separate thread; a deferred task would not start until get, and
        // the deadline would mean nothing. The thread uses the local marker by reference, so it
        // must finish before this function returns. Exceptions other than FanControlError come out
        // of get and fail the test.
        auto validation = std::async(std::launch::async, [&marker]() -> std::optional<std::string> {
            try {
                marker.validateProtectedExisting();
                return std::nullopt;
            } catch (const FanControlError& error) {
                return error.message();
            }
        });
        if (validation.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            // A blocked open of a FIFO returns once a writer appears.
            int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            // O_NONBLOCK keeps this open from hanging too: without a reader on the FIFO it fails
            // at once and leaves writer negative.
            if (writer >= 0) ::close(writer);
            validation.wait();
            return "validation blocked";
        }
        return validation.get();
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(RecoveryOwnershipMarkerTest, ClaimCreatesTheProtectedMarker) {
    RecoveryOwnershipMarker marker(path_);
    EXPECT_FALSE(marker.exists());
    marker.claim();

    struct stat status {};
    ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask 07777 keeps the set-id and sticky bits in the comparison, not just the nine
    // permission bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_size, 23);
    EXPECT_EQ(readFile(path_), markerText);
    EXPECT_TRUE(marker.exists());
    EXPECT_EQ(validationError(), std::nullopt);
}

TEST_F(RecoveryOwnershipMarkerTest, ClaimNeverTakesOverWhatIsThere) {
    RecoveryOwnershipMarker marker(path_);
    marker.claim();
    // The inode tells the first marker from a new file with the same text, which reading the
    // content could not.
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    try {
        marker.claim();
        FAIL() << "second claim succeeded";
    } catch (const FanControlError& error) {
        EXPECT_EQ(error.message(), "Cannot create fan recovery marker");
    }
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(path_), markerText);

    // A link, even a dangling one, is not followed to create its target.
    fs::path link = dir_ / "link.owned";
    // Opening a dangling link for creation would normally create the file it points to; the absent
    // target shows that claim refuses the link itself.
    fs::create_symlink(dir_ / "target", link);
    RecoveryOwnershipMarker linked(link.string());
    EXPECT_THROW(linked.claim(), FanControlError);
    EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(RecoveryOwnershipMarkerTest, ClaimCompletesShortWrites) {
    std::vector<std::size_t> asked;
    RecoveryOwnershipMarker::Operations operations;
    operations.writeBytes = [&asked](int descriptor, const void* bytes, std::size_t count) {
        asked.push_back(count);
        // Each call takes at most 10 bytes: 23 are asked for and 10 written, then 13 and 10, then
        // 3 and 3. The claim has to advance by the returned count and ask again for the rest.
        return ::write(descriptor, bytes, std::min<std::size_t>(count, 10));
    };
    RecoveryOwnershipMarker(path_, operations).claim();
    EXPECT_EQ(asked, (std::vector<std::size_t>{23, 13, 3}));
    EXPECT_EQ(readFile(path_), markerText);
}

// What each replaceable step does in a failing claim; the real call runs wherever a step succeeds.
struct ClaimFailure {
    const char* name;
    std::ptrdiff_t (*write)(int descriptor, const void* bytes, std::size_t count);
    // Zero lets the real fsync run; another value is returned in its place.
    int syncResult;
    int closeResult;
    std::optional<int> removeErrno; // set: removal fails with it
    const char* message;
    // False where the write already failed, because the claim then skips the sync.
    bool syncCalled;
};

std::ptrdiff_t writeAll(int descriptor, const void* bytes, std::size_t count) {
    return ::write(descriptor, bytes, count);
}
// No progress and no error: a loop that stops only on negative results would never end.
std::ptrdiff_t writeNothing(int, const void*, std::size_t) { return 0; }
std::ptrdiff_t writeError(int, const void*, std::size_t) {
    errno = EIO;
    return -1;
}
// Reports 24 for 23 bytes. Subtracting that from an unsigned remainder would wrap around to a huge
// count, so the claim must treat it as a failure.
std::ptrdiff_t writeTooMuch(int descriptor, const void* bytes, std::size_t count) {
    return ::write(descriptor, bytes, count) + 1;
}

class RecoveryOwnershipMarkerClaimFailure : public RecoveryOwnershipMarkerTest,
                                            public ::testing::WithParamInterface<ClaimFailure> {};

TEST_P(RecoveryOwnershipMarkerClaimFailure, ReportsAndCleansUp) {
    const ClaimFailure& c = GetParam();
    int syncCalls = 0, closeCalls = 0, removeCalls = 0;
    RecoveryOwnershipMarker::Operations operations;
    operations.writeBytes = c.write;
    operations.syncFile = [&](int descriptor) {
        ++syncCalls;
        return c.syncResult != 0 ? c.syncResult : ::fsync(descriptor);
    };
    operations.closeFile = [&](int descriptor) {
        ++closeCalls;
        ::close(descriptor); // never leak the descriptor, whatever is reported
        return c.closeResult;
    };
    operations.removeFile = [&](const std::string& path) {
        ++removeCalls;
        // Nothing is unlinked on this path, so the file stays on disk even in the rows that report
        // ENOENT.
        if (c.removeErrno) {
            errno = *c.removeErrno;
            return -1;
        }
        return ::unlink(path.c_str());
    };

    try {
        RecoveryOwnershipMarker(path_, operations).claim();
        FAIL() << "claim succeeded";
    } catch (const FanControlError& error) {
        EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(syncCalls, c.syncCalled ? 1 : 0);
    // One close per claim, even when the close reports failure: a second one could hit a
    // descriptor number already reused elsewhere.
    EXPECT_EQ(closeCalls, 1);
    EXPECT_EQ(removeCalls, 1);
    // Only a refused removal leaves the incomplete file behind.
    EXPECT_EQ(fs::exists(path_), c.removeErrno.has_value());
}

// The first part of a message names the step that failed first: write and sync failures say
// persist, a lone close failure says close. At most one suffix follows, and a failed removal takes
// the place of a failed close, as in WriteCloseAndRemoveFail. ENOENT from the removal counts as
// removed, so CloseFailsAndFileAlreadyGone keeps the close suffix. The row names become test
// names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Steps, RecoveryOwnershipMarkerClaimFailure,
    ::testing::Values(
        ClaimFailure{"WriteReturnsZero", writeNothing, 0, 0, {}, "Cannot persist fan recovery marker", false},
        ClaimFailure{"WriteFails", writeError, 0, 0, {}, "Cannot persist fan recovery marker", false},
        ClaimFailure{"WriteClaimsTooMuch", writeTooMuch, 0, 0, {}, "Cannot persist fan recovery marker", false},
        ClaimFailure{"SyncFails", writeAll, -1, 0, {}, "Cannot persist fan recovery marker", true},
        ClaimFailure{"SyncAndCloseFail",
                     writeAll,
                     -1,
                     -1,
                     {},
                     "Cannot persist fan recovery marker; marker close failed",
                     true},
        ClaimFailure{"CloseFails", writeAll, 0, -1, {}, "Cannot close fan recovery marker; marker close failed", true},
        ClaimFailure{"WriteAndRemoveFail", writeNothing, 0, 0, EACCES,
                     "Cannot persist fan recovery marker; cannot remove incomplete recovery marker", false},
        ClaimFailure{"WriteCloseAndRemoveFail", writeNothing, 0, -1, EBUSY,
                     "Cannot persist fan recovery marker; cannot remove incomplete recovery marker", false},
        ClaimFailure{"CloseAndRemoveFail", writeAll, 0, -1, EPERM,
                     "Cannot close fan recovery marker; cannot remove incomplete recovery marker", true},
        ClaimFailure{"WriteFailsAndFileAlreadyGone", writeNothing, 0, 0, ENOENT, "Cannot persist fan recovery marker",
                     false},
        ClaimFailure{"CloseFailsAndFileAlreadyGone", writeAll, 0, -1, ENOENT,
                     "Cannot close fan recovery marker; marker close failed", true}),
    [](const ::testing::TestParamInfo<ClaimFailure>& param) { return std::string(param.param.name); });

TEST_F(RecoveryOwnershipMarkerTest, ValidationAcceptsOnlyTheProtectedMarker) {
    const std::string missing = "Missing protected recovery marker";
    const std::string invalid = "Invalid protected recovery marker";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::optional<std::string> error;
    };
    // Several rejected rows hold the right text and differ in a single property, so the text
    // cannot be what rejects them. Mode 0400 passes: bits for group and others are refused, but
    // owner write access is not required. The lookalike text is also 23 bytes long, so its size
    // alone cannot reject it.
    const Case cases[] = {
        {"read-only marker", [&] { writeFile(path_, markerText, 0400); }, std::nullopt},
        {"nothing", [] {}, missing},
        {"link to a valid marker",
         [&] {
             writeFile(dir_ / "real", markerText);
             fs::create_symlink(dir_ / "real", path_);
         },
         missing},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, invalid},
        {"folder", [&] { fs::create_directory(path_); }, invalid},
        {"second hard link",
         [&] {
             writeFile(path_, markerText);
             fs::create_hard_link(path_, dir_ / "other");
         },
         invalid},
        {"other owner",
         [&] {
             writeFile(path_, markerText);
             ASSERT_EQ(::chown(path_.c_str(), 1234, 0), 0);
         },
         invalid},
        {"group readable", [&] { writeFile(path_, markerText, 0640); }, invalid},
        {"others readable", [&] { writeFile(path_, markerText, 0604); }, invalid},
        {"24 bytes", [&] { writeFile(path_, std::string(markerText) + "\n"); }, invalid},
        {"other 23 bytes", [&] { writeFile(path_, "Ostrel fan recoveryy v1"); }, invalid},
        {"empty", [&] { writeFile(path_, ""); }, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Rows leave behind links, folders and extra files, so the whole folder is recreated under
        // the same name, which keeps path_ valid.
        fs::remove_all(dir_, ignored);
        fs::create_directory(dir_);
        c.plant();
        EXPECT_EQ(validationError(), c.error);
    }
}

TEST_F(RecoveryOwnershipMarkerTest, ExistsDoesNotValidate) {
    RecoveryOwnershipMarker marker(path_);
    // Both the text and the 0644 mode would fail validation, yet the file counts as existing.
    writeFile(path_, "anything", 0644);
    EXPECT_TRUE(marker.exists());

    fs::remove(path_);
    fs::create_symlink(dir_ / "absent", path_);
    EXPECT_FALSE(marker.exists()); // judged by the link's target
    writeFile(dir_ / "absent", markerText);
    EXPECT_TRUE(marker.exists());
}

TEST_F(RecoveryOwnershipMarkerTest, ClearRemovesAndToleratesAbsence) {
    RecoveryOwnershipMarker marker(path_);
    marker.claim();
    marker.clear();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_NO_THROW(marker.clear());

    // The marker is already gone here, so these throws also show that clear calls the removal
    // without first asking whether the file exists.
    for (int error : {EACCES, EPERM, EBUSY}) {
        RecoveryOwnershipMarker::Operations operations;
        operations.removeFile = [error](const std::string&) {
            errno = error;
            return -1;
        };
        try {
            RecoveryOwnershipMarker(path_, operations).clear();
            ADD_FAILURE() << "clear succeeded with errno " << error;
        } catch (const FanControlError& thrown) {
            EXPECT_EQ(thrown.message(), "Cannot clear fan recovery marker");
        }
    }
}

} // namespace
} // namespace ostrel
