/*
 * Checks how small protected files are read and replaced: what a read refuses, what it does when
 * the file changes underneath it, and what a write leaves in the folder. Failures are told apart
 * by their sentence, which failureOf returns, with an empty string for success. The concurrent
 * test runs a real writer thread against the reader, and the write test counts folder entries to
 * find forgotten temporary files.
 */
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OstrelUpdateCore/ProtectedFile.hpp"
#include "OstrelUpdateCore/UpdateFailure.hpp"
#include "OstrelUpdateCore/UpdateMaximumTransfer.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::failureOf;
using testing::TempFolder;
using testing::writeFile;

// Counts direct entries only, hidden ones included, so a leftover temporary file shows whatever
// its name.
std::size_t entries(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(ProtectedJSON, JudgesTheOpenFileBeforeReadingIt) {
    // Root is needed twice: the accepted file has to belong to root, and one case gives its file
    // to another user.
    OSTREL_REQUIRE_ROOT();
    TempFolder folder;
    const std::string file = folder / "record.json";
    auto read = [&] { UpdateMaximumTransfer::protectedJSON(file, 8192); };
    const std::string missing = "Missing protected Max transfer record.", unsafe = "Unsafe Max transfer record.";

    // 8192 bytes in all: an object padded with blanks.
    std::string exact = "{\"a\":1}" + std::string(8192 - 7, ' ');
    // The object takes 7 bytes and the blanks 8185, which makes exactly 8192. The limit itself is
    // accepted and one byte more is refused.
    writeFile(file, exact);
    EXPECT_EQ(failureOf(read), "");
    writeFile(file, exact + " ");
    EXPECT_EQ(failureOf(read), unsafe);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
    };
    // A symbolic link counts as missing even though its target is a good file, so the link is not
    // followed. The FIFO has no writer: an open that waited for one would hang the test instead of
    // failing it.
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
        // The name itself has to go, whatever kind of entry it is: after the link case, writing to
        // it would go through the link and change `real` instead.
        std::filesystem::remove_all(file);
        std::filesystem::remove(folder / "other");
        c.arrange();
        EXPECT_EQ(failureOf(read), c.sentence) << c.name;
    }
    // A cut object passes the checks on the file and fails only in the parser, so it surfaces as a
    // decode error and not as an UpdateFailure.
    writeFile(file, "{\"a\":");
    EXPECT_THROW(read(), json::JsonDecodeError);
}

// Kernel files whose size is not their content stand in for a file that grows (proc: size 0) or
// shrinks (sysfs: size 4096) between the check and the read: neither is returned cut.
TEST(ProtectedFileRead, AFileWhoseLengthChangesIsRefused) {
    for (const char* path : {"/proc/self/status", "/sys/devices/system/cpu/online"}) {
        struct stat info {};
        if (::stat(path, &info) != 0) continue;
        // The owner comes from the file itself, so that ownership is not what gets it refused.
        ProtectedFile::Rules rules{info.st_uid, 0, 0, 8192};
        EXPECT_EQ(failureOf([&] { ProtectedFile::read(path, rules, {"missing", "unsafe"}); }), "unsafe") << path;
    }
}

// A heartbeat read while its writer keeps replacing it: every read gives one whole record, none is
// refused because the file it opened lost its name to the next one meanwhile.
TEST(ProtectedFileRead, ARecordReplacedWhileItIsReadIsStillRead) {
    TempFolder folder;
    const std::string file = folder / "guard.json";
    // The first record is written before the thread starts, so even the earliest read finds a
    // file.
    ProtectedFile::write("{\"n\":0}", file, 0600);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int n = 1; writing; ++n) ProtectedFile::write("{\"n\":" + std::to_string(n % 10) + "}", file, 0600);
    });
    ProtectedFile::Rules rules{::geteuid(), 022, 1, 8192};
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = failureOf([&] { ProtectedFile::read(file, rules, {"missing", "unsafe"}); });
        refused += text.empty() ? 0 : 1;
    }
    // The flag has to be cleared before the join, or the writer would never stop. Refusals are
    // only counted in the loop and judged after the join, because leaving the test with a joinable
    // thread would terminate the program.
    writing = false;
    writer.join();
    EXPECT_EQ(refused, 0);
}

TEST(UpdateTransactionWrite, ReplacesAtomicallyWithTheRequestedModeAndLeavesNothingBehind) {
    TempFolder folder;
    const std::string target = folder / "status.json";
    writeFile(target, "old");
    ::umask(077);
    // Under umask 077 a file merely created with mode 0644 would end up as 0600, so this shows
    // that the requested mode is applied in full.
    UpdateTransaction::write("{\"updating\":true}", target, 0644);
    ::umask(022);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"updating\":true}");
    // Only the target is left, so the temporary file is gone.
    EXPECT_EQ(entries(folder.path()), 1u);

    EXPECT_EQ(failureOf([&] { UpdateTransaction::write("x", folder / "missing/file", 0600); }),
              "Could not write the update.");
    // A file can't be renamed over a folder, so this write gets as far as the commit and fails
    // there, with a different sentence from the missing parent above.
    std::filesystem::create_directory(folder / "occupied");
    writeFile(folder / "occupied/inside", "");
    EXPECT_EQ(failureOf([&] { UpdateTransaction::write("x", folder / "occupied", 0600); }),
              "Could not commit update file.");
    // These are status.json and `occupied`: neither failed write left a temporary file.
    EXPECT_EQ(entries(folder.path()), 2u);
}

} // namespace
} // namespace ostrel
