/*
 * Tests the two stages an update archive passes through: judging its listing as text, and
 * extracting it with a digest check. The listing tests build zipinfo output by hand, which allows
 * sizes and names that would be hard to get from a real archive. The extraction tests pack a small
 * application tree with zip and call the extractor on it. Both compare exact failure sentences, so
 * a test shows which rule refused an archive and not just that one did. The fixture also checks
 * that failed extractions leave no working folder behind.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "TestSupport.hpp"
#include "Tests/Support/TemporaryFolderLock.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::TempFolder;
using testing::writeFile;

const std::string incomplete = "This archive does not contain a complete Ostrel package.";
const std::string unsupported = "Unsupported archive entry.";
const std::string unsafe = "Unsafe or duplicate archive path.";
const std::string tooLarge = "Update archive is too large.";

// One line of the listing. The first permission letter gives the kind of entry (d for a folder, l
// for a symbolic link), and the name comes last, so a blank in it adds a column.
std::string entry(const std::string& name, long long size = 3, const std::string& permissions = "-rw-r--r--") {
    return permissions + "  3.0 unx " + std::to_string(size) + " tx 3 defN 24-Dec-16 12:00 " + name + "\n";
}

// A listing as zipinfo prints it, with its header count and totals line.
std::string listing(const std::vector<std::string>& entries, std::optional<long long> count = std::nullopt) {
    std::string text = "Archive:  /tmp/OstrelUpdate-X/archive.zip\n";
    text += "Zip file size: 1090 bytes, number of entries: " +
            std::to_string(count.value_or(static_cast<long long>(entries.size()))) + "\n";
    for (const auto& e : entries) text += e;
    return text + std::to_string(entries.size()) + " files, 14 bytes uncompressed, 14 bytes compressed:  0.0%\n";
}

// The last two are the entries a listing can't do without; the folder entry may be missing. They
// have the default size of 3 bytes each, and the size limits tested below count on those 6 bytes.
const std::string folder = entry("Ostrel.app/", 0, "drwxr-xr-x");
const std::string info = entry("Ostrel.app/Contents/Info.plist");
const std::string kaltro = entry("Ostrel.app/Contents/MacOS/Kaltro");

TEST(UpdateArchivePaths, AcceptsACompleteListingInOrder) {
    // Paths come back in listing order, and folders lose their trailing slash.
    EXPECT_EQ(UpdateArchive::paths(listing({folder, info, entry("Ostrel.app/Contents/", 0, "drwxr-xr-x"), kaltro})),
              (std::vector<std::string>{"Ostrel.app", "Ostrel.app/Contents/Info.plist", "Ostrel.app/Contents",
                                        "Ostrel.app/Contents/MacOS/Kaltro"}));
}

// Most cases add one bad entry to a listing that would otherwise pass. The entry with a bad
// permission letter is not recognised as an entry at all, so it is refused through the count: the
// header says 3 and only 2 are found. The folder listed with and without its slash becomes the
// same path twice once the slash is dropped.
TEST(UpdateArchivePaths, RefusesEveryBrokenRule) {
    // The number keeps the names distinct, so that the duplicate rule can't refuse a listing meant
    // to test sizes.
    const auto big = [](int i, long long size) { return entry("Ostrel.app/big" + std::to_string(i), size); };
    const struct {
        const char* name;
        std::string listing;
        std::string sentence;
    } cases[] = {
        {"no count", folder + info + kaltro, incomplete},
        {"count above the entries", listing({info, kaltro}, 3), incomplete},
        {"count not a number", listing({info, kaltro}) + "number of entries: two\n", incomplete},
        {"no Kaltro", listing({folder, info}), incomplete},
        {"no Info.plist", listing({kaltro}), incomplete},
        {"entry with a bad permission letter skipped", listing({info, kaltro, entry("Ostrel.app/x", 1, "-rw-r--r-Z")}),
         incomplete},
        {"symbolic link", listing({info, kaltro, entry("Ostrel.app/link", 3, "lrwxrwxrwx")}), unsupported},
        {"name with a space", listing({info, kaltro, entry("Ostrel.app/a b")}), unsupported},
        {"negative size", listing({info, kaltro, entry("Ostrel.app/x", -1)}), unsupported},
        {"size not a number", listing({info, kaltro, "-rw-r--r--  3.0 unx 3x tx 3 defN 24-Dec-16 12:00 Ostrel.app/x\n"}),
         unsupported},
        {"another top-level entry", listing({info, kaltro, entry("__MACOSX/._Ostrel.app")}), unsafe},
        {"a loose file", listing({info, kaltro, entry("README")}), unsafe},
        {"a prefix that only looks alike", listing({info, kaltro, entry("Ostrel.apps/x")}), unsafe},
        {"dot-dot", listing({info, kaltro, entry("Ostrel.app/../x")}), unsafe},
        {"absolute", listing({info, kaltro, entry("/Ostrel.app/x")}), unsafe},
        {"folder with and without slash",
         listing({info, kaltro, entry("Ostrel.app/Contents/", 0, "drwxr-xr-x"),
                  entry("Ostrel.app/Contents", 0, "drwxr-xr-x")}),
         unsafe},
        {"one entry over the file limit", listing({info, kaltro, big(0, 134'217'729)}), tooLarge},
        {"total over the limit",
         listing({info, kaltro, big(0, 134'217'728), big(1, 134'217'728), big(2, 134'217'728), big(3, 134'217'728 - 6),
                  big(4, 1)}),
         tooLarge},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf([&] { UpdateArchive::paths(c.listing); }), c.sentence) << c.name;

    // The largest listings that still pass. One file may have 134217728 bytes (128 MiB). The total
    // may be four times that, 536870912: three full files, one that is 6 bytes smaller, and the 6
    // bytes of the two required entries. The single extra byte in the table above breaks the
    // total.
    EXPECT_EQ(failureOf([&] { UpdateArchive::paths(listing({info, kaltro, big(0, 134'217'728)})); }), "");
    EXPECT_EQ(failureOf([&] {
                  UpdateArchive::paths(listing({info, kaltro, big(0, 134'217'728), big(1, 134'217'728),
                                                big(2, 134'217'728), big(3, 134'217'728 - 6)}));
              }),
              "");
}

TEST(UpdateArchivePaths, CountsTenThousandEntries) {
    std::vector<std::string> entries{info, kaltro};
    // With the two required entries this makes exactly 10000, the most that is accepted. The files
    // are empty, so the refusal of one more comes from the count and not from the bytes.
    for (int i = 0; i < 9998; ++i) entries.push_back(entry("Ostrel.app/f" + std::to_string(i), 0));
    EXPECT_EQ(UpdateArchive::paths(listing(entries)).size(), 10'000u);
    entries.push_back(entry("Ostrel.app/one-more", 0));
    EXPECT_EQ(failureOf([&] { UpdateArchive::paths(listing(entries)); }), tooLarge);
}

// Archives made with zip; every extraction runs the real lister and unpacker.
class UpdateArchiveExtract : public ::testing::Test {
protected:
    void SetUp() override {
        // The lock has to be held before the snapshot below is taken, since root's working folders
        // share /tmp with other programs.
        ASSERT_TRUE(lock_.held());
        ::setenv("TMPDIR", temporary_.path().c_str(), 1);
        fs::create_directories(source_ / "Ostrel.app/Contents/MacOS");
        writeFile(source_ / "Ostrel.app/Contents/Info.plist", "plist", 0644);
        writeFile(source_ / "Ostrel.app/Contents/MacOS/Kaltro", "kaltro", 0755);
        // Folders that exist already are remembered, so that TearDown does not blame this test for
        // them.
        before_ = leftovers();
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        // No working folder of a failed call may be left behind. Other test programs running as root
        // use /tmp too: a folder of theirs goes away when they finish, one left by this test never does.
        auto unexplained = [&] {
            // Names that were neither there at the start nor made by a successful extraction.
            std::set<std::string> names;
            for (const auto& name : leftovers())
                if (!before_.count(name) && !kept_.count(name)) names.insert(name);
            return names;
        };
        std::set<std::string> left = unexplained();
        // Waits at most 600 * 100 ms, one minute, and not at all when nothing is left over.
        for (int i = 0; i < 600 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = unexplained();
        }
        for (const auto& name : left) ADD_FAILURE() << "left behind: " << name;
        std::error_code ignored;
        // For root these folders lie directly in /tmp, outside the fixture's own temporary
        // folders, so they have to be removed here.
        for (const auto& name : kept_) fs::remove_all(name, ignored);
    }

    // The working folders where this process puts them: TMPDIR, or /tmp for root.
    std::set<std::string> leftovers() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(::geteuid() == 0 ? fs::path("/tmp") : temporary_.path()))
            if (e.path().filename().string().rfind("OstrelUpdate-", 0) == 0) names.insert(e.path().string());
        return names;
    }
    // Packs from inside the source folder, so that entry names start at Ostrel.app. The old
    // archive is deleted first because zip would add to it and keep its earlier entries. Each call
    // reuses the same path, so an archive returned before is replaced.
    std::string zip(const std::string& options, const std::string& members) {
        const std::string archive = folder_ / "update.zip";
        fs::remove(archive);
        std::string command = "cd '" + source_.string() + "' && zip -q " + options + " '" + archive + "' " + members;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return archive;
    }
    std::string digestOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return UpdateTree::sha256(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Gives the failure sentence, or an empty string on success. Without a digest it uses the
    // file's true one, so that a refusal comes from another rule. The application lies two levels
    // below its working folder, and that folder is noted only on success: one left by a failed
    // call is reported in TearDown.
    std::string extract(const std::string& archive, std::optional<std::string> digest = std::nullopt) {
        return failureOf([&] {
            auto app = UpdateArchive::extract(archive, digest ? *digest : digestOf(archive));
            kept_.insert(fs::path(app).parent_path().parent_path().string());
        });
    }

    // The order matters: source_ is initialised from folder_, so folder_ has to be declared first.
    TempFolder folder_, temporary_;
    fs::path source_ = folder_.path() / "source";
    std::set<std::string> before_, kept_;
    ostrel::testing::TemporaryFolderLock lock_; // held from before SetUp to after TearDown
};

TEST_F(UpdateArchiveExtract, UnpacksAGoodArchiveWithEitherDigestCase) {
    const std::string archive = zip("-r", "Ostrel.app");
    std::string upper = digestOf(archive);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string app = UpdateArchive::extract(archive, upper);
    kept_.insert(fs::path(app).parent_path().parent_path().string());
    EXPECT_EQ(fs::path(app).filename(), "Ostrel.app");
    EXPECT_EQ(UpdateTree::hashes(app), UpdateTree::hashes((source_ / "Ostrel.app").string()));
    // The working folder holds its own copy of the archive next to the unpacked files.
    EXPECT_TRUE(fs::exists(fs::path(app).parent_path().parent_path() / "archive.zip"));

    // The digest has the right length but does not belong to this archive.
    EXPECT_EQ(failureOf([&] { UpdateArchive::extract(archive, std::string(64, '0')); }),
              "The update archive did not pass verification.");
    // Neither the successful call nor the refused one moved or deleted the caller's file.
    EXPECT_TRUE(fs::exists(archive));
}

TEST_F(UpdateArchiveExtract, RefusesBadEntriesBeforeUnpacking) {
    writeFile(source_ / "stray", "x");
    EXPECT_EQ(extract(zip("-r", "Ostrel.app stray")), unsafe);

    // With -y zip stores the link itself; without it the target's content would be packed as an
    // ordinary file. The link is removed afterwards, or it would get the later archives refused
    // for the wrong reason.
    fs::create_symlink("Info.plist", source_ / "Ostrel.app/Contents/link");
    EXPECT_EQ(extract(zip("-ry", "Ostrel.app")), unsupported);
    fs::remove(source_ / "Ostrel.app/Contents/link");

    // The same stray file, this time stored under a name that climbs out of the folder.
    EXPECT_EQ(extract(zip("-r", "Ostrel.app ../source/stray")), unsafe);

    // zipnote renames an entry, so the same folder is listed with and without its slash.
    const std::string twice = zip("", "Ostrel.app/ Ostrel.app/Contents/ Ostrel.app/Contents/Info.plist "
                                      "Ostrel.app/Contents/MacOS/Kaltro Ostrel.app/Contents/MacOS/");
    // zipnote reads the old name and the new one from standard input. The MacOS folder entry
    // becomes Ostrel.app/Contents, which the archive already lists as Ostrel.app/Contents/.
    std::string rename = "printf '@ Ostrel.app/Contents/MacOS/\\n@=Ostrel.app/Contents\\n' | zipnote -w '" + twice + "'";
    ASSERT_EQ(std::system(rename.c_str()), 0);
    EXPECT_EQ(extract(twice), unsafe);

    // This comes last because it breaks the source tree for any further archive.
    fs::remove(source_ / "Ostrel.app/Contents/MacOS/Kaltro");
    EXPECT_EQ(extract(zip("-r", "Ostrel.app")), incomplete);
}

TEST_F(UpdateArchiveExtract, RefusesFilesThatAreNoArchive) {
    const std::string empty = folder_ / "empty.zip";
    writeFile(empty, "");
    EXPECT_EQ(extract(empty), "Invalid update archive.");

    const std::string sparse = folder_ / "sparse.zip";
    writeFile(sparse, "");
    // Growing an empty file takes almost no disk space, and one byte over the limit is enough. The
    // digest is passed in so that the helper does not read the whole file into memory. The
    // sentence is the one for an invalid archive and not for a wrong digest, so the size is judged
    // first.
    fs::resize_file(sparse, UpdateTree::maximumFileBytes + 1);
    EXPECT_EQ(extract(sparse, std::string(64, '0')), "Invalid update archive.");

    const std::string link = folder_ / "link.zip";
    // The link leads to a good archive and the digest, read through the link, matches; it is
    // refused for being a link.
    fs::create_symlink(zip("-r", "Ostrel.app"), link);
    EXPECT_EQ(extract(link), "Invalid update archive.");
}

// What a chosen archive's digest is made from: the file's own bytes, only from a file that can be one.
TEST_F(UpdateArchiveExtract, ReadsOnlyARegularFileWithinTheLimit) {
    const std::string archive = zip("-r", "Ostrel.app");
    std::ifstream in(archive, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(UpdateArchive::read(archive), expected);

    // None of these may be read before being checked: the pipe has no writer and could block for
    // good, and /dev/zero never ends.
    const std::string fifo = folder_ / "pipe.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = folder_ / "sparse.zip";
    writeFile(sparse, "");
    fs::resize_file(sparse, UpdateTree::maximumFileBytes + 1);
    for (const std::string& path : {fifo, std::string("/dev/zero"), sparse})
        EXPECT_EQ(failureOf([&] { UpdateArchive::read(path); }), "Invalid update archive.") << path;
    // A missing file is reported as a system error, so a caller can tell it from a file that is no
    // archive.
    EXPECT_THROW(UpdateArchive::read(folder_ / "missing.zip"), std::system_error);
}

} // namespace
} // namespace ostrel
