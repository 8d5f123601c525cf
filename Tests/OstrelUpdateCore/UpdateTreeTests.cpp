/*
 * Checks how an update's folder tree is judged, read, hashed and copied. Path rules are tested on
 * bare strings, while the file tests build a small app folder in a temporary directory, change one
 * thing at a time and compare the failure text of a full read. Messages are matched exactly, so
 * rewording one in UpdateTree breaks these tests. Since each refusal is provoked in a tree that is
 * otherwise acceptable, a leftover item from an earlier step would hide which rule fired.
 */
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::TempFolder;
using testing::writeFile;

TEST(UpdateTreeSafeRelative, AcceptsOnlyPlainRelativeNames) {
    // The length limit lies between 1023 and 1024 bytes. Names such as "..hidden.." pass because
    // only a whole component of "." or ".." is refused. The last row passes its length, 10, so the
    // string keeps the NUL after "Contents/"; built from a plain literal it would stop there and
    // be refused for its trailing slash instead.
    const struct {
        std::string path;
        bool safe;
    } cases[] = {
        {"Contents/MacOS/Kaltro", true},
        {"Contents/..hidden../x.y_z-1", true},
        {std::string(1023, 'a'), true},
        {std::string(1024, 'a'), false},
        {"", false},
        {"/Contents", false},
        {"Contents/", false},
        {"Contents//MacOS", false},
        {"Contents/./MacOS", false},
        {"Contents/../MacOS", false},
        {".", false},
        {"..", false},
        {"Contents/Mac OS", false},
        {"Contents/Caf\xC3\xA9", false},
        {"Contents\\MacOS", false},
        {std::string("Contents/\0x", 10), false},
    };
    // Cutting the path to 40 characters keeps a failure on the 1024-byte name readable.
    for (const auto& c : cases) EXPECT_EQ(UpdateTree::safeRelative(c.path), c.safe) << c.path.substr(0, 40);
}

TEST(UpdateTreeRecoveryChild, OnlyATransactionFolderDirectlyInTheRoot) {
    const std::string root = "/Library/Application Support/OstrelUpdates";
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    // The identifier is accepted in either letter case, and a "." component does not change the
    // parent. An extra "stage" level does, so that row is no direct child.
    const struct {
        std::string candidate;
        bool child;
    } cases[] = {
        {root + "/transaction-" + uuid, true},
        {root + "/transaction-" + std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), true},
        {root + "/./transaction-" + uuid, true},
        {root + "/stage/transaction-" + uuid, false},
        {root + "/engine-" + uuid, false},
        {root + "/transaction-not-a-uuid", false},
        {root + "/transaction-", false},
        {"/tmp/transaction-" + uuid, false},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateTree::recoveryChild(c.candidate, root), c.child) << c.candidate;
}

class UpdateTreeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app_ + "/Contents/MacOS");
        writeFile(app_ + "/Contents/Info.plist", "plist", 0644);
    }
    // Gives the failure text of reading the whole tree, or an empty string when the read succeeds.
    std::string files() {
        return failureOf([&] { UpdateTree::files(app_); });
    }

    // Must stay above app_, whose initializer uses it; members are initialized in declaration
    // order.
    TempFolder folder_;
    std::string app_ = folder_ / "Ostrel.app";
};

TEST_F(UpdateTreeFiles, ReadsFilesAndHashesTheEmptyFile) {
    writeFile(app_ + "/Contents/MacOS/Kaltro", "", 0755);
    // Only the 0755 file may land in this set; Info.plist is 0644 and must stay out although both
    // are in the map.
    std::set<std::string> executables;
    auto map = UpdateTree::files(app_, &executables);
    EXPECT_EQ(map, (FileMap{{"Contents/Info.plist", "plist"}, {"Contents/MacOS/Kaltro", ""}}));
    EXPECT_EQ(executables, std::set<std::string>{"Contents/MacOS/Kaltro"});
    // This is the SHA-256 digest of zero bytes, so an empty file must still get an entry and not
    // be skipped.
    EXPECT_EQ(UpdateTree::hashes(app_).at("Contents/MacOS/Kaltro"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(UpdateTreeFiles, RefusesLinksWithoutFollowingThem) {
    // A link that stays inside the app is refused as a file type; one that leads out gets the
    // escape message. From Contents/MacOS, three ".." steps reach the folder holding the app, and
    // the target there does not exist, so the refusal cannot depend on opening it.
    fs::create_symlink("Info.plist", app_ + "/Contents/inside");
    EXPECT_EQ(files(), "Unsupported update file.");
    fs::remove(app_ + "/Contents/inside");
    fs::create_symlink("../../../outside", app_ + "/Contents/MacOS/outside");
    EXPECT_EQ(files(), "Update path escaped its folder.");
    fs::remove(app_ + "/Contents/MacOS/outside");

    // A folder swapped for a link to a folder outside is never entered.
    fs::create_directories(folder_ / "elsewhere");
    writeFile(folder_ / "elsewhere/secret", "s");
    fs::create_symlink(folder_ / "elsewhere", app_ + "/Contents/Resources");
    EXPECT_EQ(files(), "Update path escaped its folder.");
    fs::remove(app_ + "/Contents/Resources");

    // The folder itself may not be a link.
    fs::create_symlink(app_, folder_ / "Link.app");
    EXPECT_EQ(failureOf([&] { UpdateTree::files(folder_ / "Link.app"); }), "Unsafe update folder.");
    // A missing folder gives the same message as a linked one, so callers cannot tell the two
    // apart by text.
    EXPECT_EQ(failureOf([&] { UpdateTree::files(folder_ / "Missing.app"); }), "Unsafe update folder.");
}

TEST_F(UpdateTreeFiles, RefusesHardLinksAndSpecialFilesWithoutBlocking) {
    writeFile(app_ + "/Contents/MacOS/Kaltro", "k");
    // The second name lies outside the app, so walking the tree alone cannot find it; the file's
    // link count gives it away. Once that name is removed the same file is accepted again.
    fs::create_hard_link(app_ + "/Contents/MacOS/Kaltro", folder_ / "second");
    EXPECT_EQ(files(), "Unsupported update file.");
    fs::remove(folder_ / "second");
    EXPECT_EQ(files(), "");

    // A reader blocking on a FIFO would hang this test.
    ASSERT_EQ(::mkfifo((app_ + "/Contents/MacOS/pipe").c_str(), 0644), 0);
    EXPECT_EQ(files(), "Unsupported update file.");
    fs::remove(app_ + "/Contents/MacOS/pipe");
    // Creating a device node needs privileges, so this part runs only for root and is left out
    // silently otherwise.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((app_ + "/Contents/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        EXPECT_EQ(files(), "Unsupported update file.");
    }
}

TEST_F(UpdateTreeFiles, CountsFoldersAndFilesUpToTheLimit) {
    // Contents, Contents/MacOS and Info.plist are three items already.
    fs::create_directories(app_ + "/Contents/Many");
    // Many is the fourth item, and 9,996 files bring the total to exactly 10,000, which passes.
    // The next file makes 10,001 and fails, so folders must be counted along with files.
    for (int i = 0; i < 9996; ++i) writeFile(app_ + "/Contents/Many/f" + std::to_string(i), "");
    EXPECT_EQ(files(), "");
    writeFile(app_ + "/Contents/Many/one-more", "");
    EXPECT_EQ(files(), "Too many update files.");
}

TEST_F(UpdateTreeFiles, AcceptsAFileOfExactlyTheLimit) {
    const std::string big = app_ + "/Contents/big";
    { std::ofstream(big).flush(); }
    // Growing the empty file sets its size without writing the bytes one by one. The limit itself
    // is allowed and a single byte more is refused.
    fs::resize_file(big, UpdateTree::maximumFileBytes);
    EXPECT_EQ(files(), "");
    fs::resize_file(big, UpdateTree::maximumFileBytes + 1);
    EXPECT_EQ(files(), "Unsupported update file.");
}

TEST_F(UpdateTreeFiles, RefusesATreeOfFoldersAndUnsafeNames) {
    // With Info.plist gone only folders remain, and those do not make an update. The file added
    // next ends that state, but the space in its name is refused.
    fs::remove(app_ + "/Contents/Info.plist");
    fs::create_directories(app_ + "/Contents/Resources/en.lproj");
    EXPECT_EQ(files(), "Empty update.");
    writeFile(app_ + "/Contents/Resources/has space", "");
    EXPECT_EQ(files(), "Unsafe update path.");
}

TEST_F(UpdateTreeFiles, SealedCopyWritesPlainModesAndRefusesAForeignFile) {
    writeFile(app_ + "/Contents/MacOS/Kaltro", "k", 0777);
    writeFile(app_ + "/Contents/MacOS/setuid", "s", 04755);
    writeFile(app_ + "/Contents/open", "o", 0666);

    // The test does not create "stage" itself, so the copy has to cope with a missing parent
    // folder.
    const std::string copy = folder_ / "stage/copy.app";
    UpdateTree::sealedCopy(app_, copy);
    // Equal maps mean the same relative paths with the same contents; modes are not part of this
    // comparison and are checked below.
    EXPECT_EQ(UpdateTree::hashes(copy), UpdateTree::hashes(app_));
    const struct {
        const char* path;
        mode_t mode;
    } modes[] = {{"Contents/MacOS/Kaltro", 0755},
                 {"Contents/MacOS/setuid", 0755},
                 {"Contents/open", 0644},
                 {"Contents/Info.plist", 0644},
                 {"Contents", 0700},
                 {"Contents/MacOS", 0700}};
    // The source modes are not carried over: 0777 and 04755 both become 0755, 0666 becomes 0644,
    // and folders become 0700. Masking with 07777 keeps the setuid, setgid and sticky bits in the
    // comparison, so a surviving setuid bit would fail it.
    for (const auto& m : modes) {
        struct stat info {};
        ASSERT_EQ(::lstat((copy + "/" + m.path).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, m.mode) << m.path;
    }

    // A destination that already holds a file not in the source must fail, not be merged into the
    // copy.
    const std::string occupied = folder_ / "occupied.app";
    fs::create_directories(occupied);
    writeFile(occupied + "/foreign", "x");
    EXPECT_EQ(failureOf([&] { UpdateTree::sealedCopy(app_, occupied); }), "Could not seal update copy.");
}

} // namespace
} // namespace ostrel
