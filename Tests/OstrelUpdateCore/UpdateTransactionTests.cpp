/*
 * Checks on real folder trees that an installed app can be replaced file by file and put back
 * after a stop at any reported step. The fixture lays out a target, an equal backup and a new
 * source. install hardens the target, then replaces its contents, and reports a label at each
 * checkpoint; a hook that throws there stops it, and restore must then bring the backup's tree
 * back. Trees are compared by digest maps, with modes, folders and temporary files checked
 * separately. Cases that need a full disk or an ordinary user run in forked children.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "Platform/Foundation/Descriptor.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::TempFolder;
using testing::writeFile;

struct File {
    std::string content;
    // Applies where a tree entry gives only its content.
    mode_t mode = 0644;
};
using Tree = std::map<std::string, File>;

// Writes the tree's files over whatever is there and leaves other files alone, so a test that
// needs an exact tree removes the root first.
void makeTree(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [path, file] : tree) {
        // Folders exist only as parents of files, so a Tree cannot describe an empty folder.
        fs::create_directories((root / path).parent_path());
        writeFile(root / path, file.content, file.mode);
    }
}

// lstat reports on the entry itself, not on what a link points to. The mask keeps the setuid,
// setgid and sticky bits, so a special bit that was left over makes a comparison fail.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Looks for the prefix that the writer's temporary files carry. rfind from position 0 can match
// only at the start of the name, so it works as a prefix test.
std::vector<std::string> temporaryFiles(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().rfind(".ostrel-update-", 0) == 0) names.push_back(e.path().string());
    return names;
}

// Against newTree this holds each case once or more: Info.plist, Kaltro and CodeResources change,
// the login item's Info.plist stays the same, and Old.icns is dropped.
const Tree oldTree{
    {"Contents/Info.plist", {"old info"}},
    {"Contents/MacOS/Kaltro", {"old kaltro", 0755}},
    {"Contents/Library/LoginItems/OstrelLogin.app/Contents/Info.plist", {"login"}},
    {"Contents/Resources/Old.icns", {"dropped"}},
    {"Contents/_CodeSignature/CodeResources", {"old seal"}},
};
// New.icns is the only path that oldTree lacks, so with these trees added() returns just that one.
const Tree newTree{
    {"Contents/Info.plist", {"new info"}},
    {"Contents/MacOS/Kaltro", {"new kaltro", 0755}},
    {"Contents/Library/LoginItems/OstrelLogin.app/Contents/Info.plist", {"login"}},
    {"Contents/Resources/New.icns", {"added"}},
    {"Contents/_CodeSignature/CodeResources", {"new seal"}},
};

class UpdateTransactionTree : public ::testing::Test {
protected:
    // Target and backup start out equal, so after a restore their digest maps have to be equal
    // again.
    void SetUp() override {
        makeTree(target_, oldTree);
        makeTree(backup_, oldTree);
        makeTree(source_, newTree);
    }
    // Inode and device identify the folder itself and not its path. harden takes both and refuses
    // when another folder has come to that path.
    struct stat identity() const {
        struct stat info {};
        EXPECT_EQ(::lstat(target_.c_str(), &info), 0);
        return info;
    }
    // Paths relative to the target, taken from its digest map. harden works out from them which
    // folders to protect.
    std::set<std::string> paths() const {
        std::set<std::string> set;
        for (const auto& entry : UpdateTree::hashes(target_)) set.insert(entry.first);
        return set;
    }
    // The update's files that the backup lacks, which a restore has to delete. It reads source_ at
    // the time of the call, so the source must still hold the update then.
    std::set<std::string> added() const {
        std::set<std::string> set;
        auto old = UpdateTree::hashes(backup_);
        for (const auto& entry : UpdateTree::hashes(source_))
            if (!old.count(entry.first)) set.insert(entry.first);
        return set;
    }
    // The install's two steps with a hook; returns the labels reported.
    std::vector<std::string> install(const UpdateTransaction::Checkpoint& hook = {}) {
        std::vector<std::string> labels;
        auto record = [&](const std::string& label) {
            labels.push_back(label);
            if (hook) hook(label);
        };
        auto info = identity();
        UpdateTransaction::harden(target_, paths(), info.st_ino, info.st_dev, record);
        // The target is read again after hardening, because replace refuses a tree that does not
        // match the digests it is given.
        UpdateTransaction::replace(target_, source_, UpdateTree::hashes(target_), UpdateTree::hashes(source_), record);
        return labels;
    }

    // Declared before the paths that are built from it.
    TempFolder folder_;
    std::string target_ = folder_ / "Applications/Ostrel.app";
    std::string backup_ = folder_ / "stage/previous.app";
    std::string source_ = folder_ / "stage/update.app";
};

TEST_F(UpdateTransactionTree, ParentFDWalksToTheLastFolder) {
    platform::Descriptor root{::open(target_.c_str(), O_RDONLY | O_DIRECTORY)};
    // The walk ends with a descriptor for the last folder and the final name. The caller owns that
    // descriptor, hence the wrapper that closes it.
    auto [fd, name] = UpdateTransaction::parentFD("Contents/MacOS/Kaltro", root.fd, false);
    platform::Descriptor folder{fd};
    EXPECT_EQ(name, "Kaltro");
    EXPECT_EQ(::faccessat(folder.fd, "Kaltro", F_OK, 0), 0);
    // A path without a folder part still yields a descriptor of its own, so closing it leaves root
    // open.
    auto [same, top] = UpdateTransaction::parentFD("Info.plist", root.fd, false);
    platform::Descriptor duplicate{same};
    EXPECT_NE(duplicate.fd, root.fd);
    EXPECT_EQ(top, "Info.plist");
    // A ".." is refused as a path, while a folder that is not there gets the other sentence.
    EXPECT_EQ(failureOf([&] { UpdateTransaction::parentFD("Contents/../x", root.fd, false); }),
              "Unsafe installation path.");
    EXPECT_EQ(failureOf([&] { UpdateTransaction::parentFD("Missing/x", root.fd, false); }),
              "Unsafe installation directory.");
}

TEST_F(UpdateTransactionTree, HardenProtectsFoldersThenFilesInOrder) {
    // The starting modes are too narrow or too wide. An execute bit decides what comes out: 0700
    // and 04777 become 0755, 0600 becomes 0644, and setuid is lost.
    writeFile(target_ + "/Contents/MacOS/Kaltro", "old kaltro", 0700);
    writeFile(target_ + "/Contents/Info.plist", "old info", 0600);
    writeFile(target_ + "/Contents/Resources/Old.icns", "dropped", 04777);
    ::chmod((target_ + "/Contents/Library").c_str(), 0700);
    auto info = identity();
    std::vector<std::string> labels;
    UpdateTransaction::harden(target_, paths(), info.st_ino, info.st_dev,
                              [&](const std::string& label) { labels.push_back(label); });
    // Shallower folders come first and those of equal depth in name order, so a parent is
    // protected before what lies below it. Files are changed as well but get no label.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"root", "Contents", "Contents/Library", "Contents/MacOS", "Contents/Resources",
                                        "Contents/_CodeSignature", "Contents/Library/LoginItems",
                                        "Contents/Library/LoginItems/OstrelLogin.app",
                                        "Contents/Library/LoginItems/OstrelLogin.app/Contents"}));
    EXPECT_EQ(modeOf(target_ + "/Contents/MacOS/Kaltro"), 0755u);
    EXPECT_EQ(modeOf(target_ + "/Contents/Info.plist"), 0644u);
    EXPECT_EQ(modeOf(target_ + "/Contents/Resources/Old.icns"), 0755u);
    EXPECT_EQ(modeOf(target_ + "/Contents/Library"), 0755u);

    // An empty set of paths is refused, not taken as nothing to do, and gets the same sentence as
    // a path with "..".
    EXPECT_EQ(failureOf([&] { UpdateTransaction::harden(target_, {}, info.st_ino, info.st_dev); }),
              "Unsafe installation paths.");
    EXPECT_EQ(failureOf([&] { UpdateTransaction::harden(target_, {"Contents/../x"}, info.st_ino, info.st_dev); }),
              "Unsafe installation paths.");
    // An inode that is one off has the effect of a different folder at the same path.
    EXPECT_EQ(failureOf([&] { UpdateTransaction::harden(target_, paths(), info.st_ino + 1, info.st_dev); }),
              "The installation folder changed.");
    EXPECT_EQ(failureOf([&] { UpdateTransaction::harden(folder_ / "missing", paths(), 1, 1); }),
              "Unsafe installation folder.");

    const auto files = paths();
    // The hard link gives the same inode a second name outside the tree, so a change of mode would
    // reach that name too. harden refuses a file in this state.
    fs::create_hard_link(target_ + "/Contents/Info.plist", folder_ / "second");
    EXPECT_EQ(failureOf([&] { UpdateTransaction::harden(target_, files, info.st_ino, info.st_dev); }),
              "Could not protect the installed file.");
    fs::remove(folder_ / "second");

    // Contents is moved aside and a link to it takes its place. The path still leads to the same
    // files, so only a walk that refuses links can notice.
    fs::rename(target_ + "/Contents", folder_ / "Contents");
    fs::create_directory_symlink(folder_ / "Contents", target_ + "/Contents");
    EXPECT_EQ(failureOf([&] { UpdateTransaction::harden(target_, {"Contents/Info.plist"}, info.st_ino, info.st_dev); }),
              "Unsafe installation directory.");
}

TEST_F(UpdateTransactionTree, ReplaceWritesChangedFilesSealLastAndRemovesDropped) {
    auto labels = install();
    // Old.icns is the only dropped file and no folder becomes empty, so there is one removal and
    // it comes last.
    EXPECT_EQ(labels.back(), "removed:Contents/Resources/Old.icns");
    auto seal = std::find(labels.begin(), labels.end(), "Contents/_CodeSignature/CodeResources");
    ASSERT_NE(seal, labels.end());
    EXPECT_EQ(seal + 1, labels.end() - 1); // after every written file, before the removal
    // This file is the same in both trees, so it is neither written nor reported.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Contents/Library/LoginItems/OstrelLogin.app/Contents/Info.plist"),
              0);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "before-write"), labels.end());
    EXPECT_EQ(UpdateTree::hashes(target_), UpdateTree::hashes(source_));
    // Resources has lost Old.icns but now holds New.icns, so the folder must stay.
    EXPECT_TRUE(fs::is_directory(target_ + "/Contents/Resources"));
    EXPECT_TRUE(temporaryFiles(target_).empty());

    // A tree that no longer matches its digest map is not touched.
    EXPECT_EQ(failureOf([&] {
                  // The target holds the new tree by now, while the backup's digests describe the
                  // old one.
                  UpdateTransaction::replace(target_, source_, UpdateTree::hashes(backup_), UpdateTree::hashes(source_));
              }),
              "The installed app or update changed.");
}

TEST_F(UpdateTransactionTree, ReplaceWithOneChangedResourceWritesOnlyIt) {
    writeFile(source_ + "/Contents/Resources/New.icns", "", 0644);
    fs::remove(source_ + "/Contents/Resources/New.icns");
    // makeTree only overwrites, so New.icns is removed separately. The source is then the old tree
    // again, apart from the one file changed below.
    makeTree(source_, oldTree);
    fs::remove_all(source_ + "/Contents/Resources/New.icns");
    writeFile(source_ + "/Contents/Resources/Old.icns", "changed", 0644);
    std::vector<std::string> labels;
    UpdateTransaction::replace(target_, source_, UpdateTree::hashes(target_), UpdateTree::hashes(source_),
                               [&](const std::string& label) { labels.push_back(label); });
    // The other four files have equal digests and are not written, and as nothing was dropped
    // there is no removal label.
    EXPECT_EQ(labels, (std::vector<std::string>{"before-write", "Contents/Resources/Old.icns"}));
}

TEST_F(UpdateTransactionTree, PlainModesReachTheInstallationWhateverTheSourceSays) {
    // The source's modes are not copied. As in harden, an execute bit gives 0755 and its absence
    // 0644: 0777 and 04755 end as 0755, 0666 as 0644. Info.plist is plain data, but it has the
    // bits here and so gets 0755.
    writeFile(source_ + "/Contents/MacOS/Kaltro", "new kaltro", 0777);
    writeFile(source_ + "/Contents/Info.plist", "new info", 04755);
    writeFile(source_ + "/Contents/Resources/New.icns", "added", 0666);
    install();
    EXPECT_EQ(modeOf(target_ + "/Contents/MacOS/Kaltro"), 0755u);
    EXPECT_EQ(modeOf(target_ + "/Contents/Info.plist"), 0755u);
    EXPECT_EQ(modeOf(target_ + "/Contents/Resources/New.icns"), 0644u);

    // The restore applies the same rule to the backup: 06777 comes back as 0755, without setuid
    // and setgid.
    writeFile(backup_ + "/Contents/Info.plist", "old info", 06777);
    UpdateTransaction::restore(target_, backup_, added());
    EXPECT_EQ(modeOf(target_ + "/Contents/Info.plist"), 0755u);
    EXPECT_EQ(modeOf(target_ + "/Contents/Resources/Old.icns"), 0644u);
}

TEST_F(UpdateTransactionTree, AFolderSwappedDuringReplaceFailsVerification) {
    const std::string moved = folder_ / "moved.app";
    auto swap = [&](const std::string& label) {
        // By this label replace has already opened the target. Renaming it changes what the path
        // leads to, not what the open descriptor refers to.
        if (label != "before-write") return;
        fs::rename(target_, moved);
        // The folder put at the path has the right contents, so digests alone would find nothing
        // wrong. The failure has to come from its not being the folder that was opened.
        makeTree(target_, newTree);
    };
    EXPECT_EQ(failureOf([&] {
                  UpdateTransaction::replace(target_, source_, UpdateTree::hashes(target_), UpdateTree::hashes(source_),
                                             swap);
              }),
              "The installed update did not pass verification.");
    // The writes went to the folder that was opened, not to the one put in its place.
    EXPECT_EQ(UpdateTree::hashes(moved), UpdateTree::hashes(source_));
}

TEST_F(UpdateTransactionTree, RestoreRemovesLeftoversAndAddedFiles) {
    install();
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    // This has the form of a file left by a write that was cut off: the prefix and a UUID, in a
    // folder that belongs to the trees. The restore may delete it.
    writeFile(target_ + "/Contents/MacOS/.ostrel-update-" + uuid, "partial");
    UpdateTransaction::restore(target_, backup_, added());
    EXPECT_EQ(UpdateTree::hashes(target_), UpdateTree::hashes(backup_));
    EXPECT_TRUE(temporaryFiles(target_).empty());

    // A look-alike name, or a leftover in a folder neither tree knows, is not the restore's to remove.
    for (const std::string& stray :
         {"Contents/MacOS/.ostrel-update-" + uuid + "x", "Contents/Other/.ostrel-update-" + uuid}) {
        // The first name has the right folder but a character too many; the second has a proper
        // name in a folder that belongs to neither tree.
        fs::create_directories(fs::path(target_ + "/" + stray).parent_path());
        writeFile(target_ + "/" + stray, "stray");
        // The target is already the old tree again, so added() names a file that is gone; the
        // refusal must come from the stray file alone.
        EXPECT_EQ(failureOf([&] { UpdateTransaction::restore(target_, backup_, added()); }),
                  "Unexpected files appeared during the update.")
            << stray;
        // The refusal has to leave the unknown file where it is.
        EXPECT_TRUE(fs::exists(target_ + "/" + stray));
        fs::remove(target_ + "/" + stray);
    }
}

// Every step the install reports can be the last: a throw there, then a restore, must give back the
// previous tree exactly, with no temporary file left.
TEST_F(UpdateTransactionTree, RestoreRecoversFromAFailureAtEveryCheckpoint) {
    // A complete run yields the labels, and each of them is then the point where another run
    // stops.
    const auto labels = install();
    // harden alone reports nine labels for this tree, so a short list means that checkpoints were
    // lost and the loop would prove little.
    ASSERT_GT(labels.size(), 5u);
    for (const std::string& stop : labels) {
        fs::remove_all(target_);
        makeTree(target_, oldTree);
        // A local type that only this hook throws, so a real failure cannot pass for the planned
        // stop.
        struct Stop {};
        EXPECT_THROW(install([&](const std::string& label) {
                         if (label == stop) throw Stop{};
                     }),
                     Stop)
            << stop;
        // The first stops fall within harden, before a file is replaced, so the restore must also
        // cope with contents that are still the old ones.
        UpdateTransaction::restore(target_, backup_, added());
        EXPECT_EQ(UpdateTree::hashes(target_), UpdateTree::hashes(backup_)) << stop;
        EXPECT_TRUE(temporaryFiles(target_).empty()) << stop;
    }
}

// Every folder below `root`, relative to it.
std::set<std::string> foldersBelow(const fs::path& root) {
    std::set<std::string> found;
    // Links to folders are left out, and the iterator does not descend into them by default.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink()) found.insert(fs::relative(e.path(), root).string());
    return found;
}

// The seal covers folders: a release that drops a folder and adds another ends with exactly the new
// tree's folders, and a rollback cut off at any step of it ends with exactly the old tree's, again
// when it runs a second time over its own result.
TEST_F(UpdateTransactionTree, FoldersTheNewTreeLacksGoAndARestoreRemovesThoseItAdded) {
    // SetUp has already built the default trees, and makeTree would only add to them.
    fs::remove_all(target_);
    fs::remove_all(backup_);
    fs::remove_all(source_);
    Tree before = oldTree, after = newTree;
    // The only file below PlugIns, so dropping it leaves a chain of three folders to remove.
    before["Contents/PlugIns/Old.bundle/Contents/Info.plist"] = {"old plug-in"};
    after["Contents/Helpers/New/Tool"] = {"new tool", 0755};
    makeTree(target_, before);
    makeTree(backup_, before);
    makeTree(source_, after);
    // The file list names only Tool and New.icns, so the folders that came with the update are
    // handed to restore separately.
    const std::set<std::string> addedFolders{"Contents/Helpers", "Contents/Helpers/New"};
    // foldersOf works from the file paths in the digest map alone; here it is held against the
    // folders on disk.
    EXPECT_EQ(UpdateTransaction::foldersOf(UpdateTree::hashes(source_)), foldersBelow(source_));

    const auto labels = install();
    EXPECT_EQ(foldersBelow(target_), foldersBelow(source_));
    EXPECT_EQ(UpdateTree::hashes(target_), UpdateTree::hashes(source_));
    // The deepest first, each after the files.
    EXPECT_EQ(std::vector<std::string>(labels.end() - 3, labels.end()),
              (std::vector<std::string>{"removed:Contents/PlugIns/Old.bundle/Contents",
                                        "removed:Contents/PlugIns/Old.bundle", "removed:Contents/PlugIns"}));

    for (const std::string& stop : labels) {
        fs::remove_all(target_);
        makeTree(target_, before);
        struct Stop {};
        EXPECT_THROW(install([&](const std::string& label) {
                         if (label == stop) throw Stop{};
                     }),
                     Stop)
            << stop;
        // In the second run the added files and folders are already gone, so the restore has to
        // accept that they are missing.
        for (int run = 0; run < 2; ++run) {
            UpdateTransaction::restore(target_, backup_, added(), addedFolders);
            EXPECT_EQ(UpdateTree::hashes(target_), UpdateTree::hashes(backup_)) << stop;
            EXPECT_EQ(foldersBelow(target_), foldersBelow(backup_)) << stop;
        }
    }

    // A folder the update added that holds something neither tree knows is not the restore's to remove.
    install();
    // Planted holds no file that could be named, yet it keeps New from being empty. The restore
    // has to refuse here and not delete the whole folder.
    fs::create_directories(target_ + "/Contents/Helpers/New/Planted");
    EXPECT_EQ(failureOf([&] { UpdateTransaction::restore(target_, backup_, added(), addedFolders); }),
              "Unexpected files appeared during the update.");
    EXPECT_TRUE(fs::is_directory(target_ + "/Contents/Helpers/New/Planted"));
}

// A file system that fills up in the middle of the swap: the restore still gives the old tree back.
TEST_F(UpdateTransactionTree, RestoreRecoversFromAFullFileSystem) {
    OSTREL_REQUIRE_ROOT();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has its own mounts, so the small file system goes away with it. A gtest failure in
    // the child would not reach the parent, so failures travel in the exit status. _exit skips
    // destructors, which would otherwise delete the folder that the parent still uses.
    if (child == 0) {
        int failures = 0;
        auto expect = [&](bool condition) { failures += condition ? 0 : 1; };
        try {
            expect(::unshare(CLONE_NEWNS) == 0);
            // On many systems "/" is a shared mount. Unless it is made private first, the tmpfs
            // below would spread back to the parent's namespace.
            expect(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
            const std::string mountPoint = folder_ / "Applications";
            // The mount covers the Applications folder that SetUp filled, so the target is built
            // again on it. Backup and source lie outside it and take none of its 256 KiB.
            expect(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") == 0);
            makeTree(target_, oldTree);
            makeTree(backup_, oldTree);
            // At 512 KiB this file is twice the size of the file system, so the install has to run
            // out of room whatever was written before.
            writeFile(source_ + "/Contents/Resources/Large.bin", std::string(512 * 1024, 'x'));
            bool full = false;
            try {
                install();
            } catch (const std::system_error& error) {
                // A full disk arrives as a std::system_error that carries the code, not as one of
                // the updater's own sentences.
                full = error.code() == std::errc::no_space_on_device;
            }
            expect(full);
            // Taken out before added() reads the source, so the restore is not told of this file;
            // the target must be free of it already.
            fs::remove(source_ + "/Contents/Resources/Large.bin");
            UpdateTransaction::restore(target_, backup_, added());
            expect(UpdateTree::hashes(target_) == UpdateTree::hashes(backup_));
            expect(temporaryFiles(target_).empty());
        } catch (...) {
            // Large enough to tell an exception apart from a few failed expectations.
            failures += 100;
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The swap stops on a disk with room for little more than the old tree, after two files grew: the
// restore needs no room beyond what the old tree took. Rewriting the large unchanged file, or writing
// a shrinking file beside its grown copy, would not fit.
TEST_F(UpdateTransactionTree, RestoreNeedsNoRoomBeyondTheOldTree) {
    OSTREL_REQUIRE_ROOT();
    // tmpfs hands out whole pages, so sizes in multiples of 4096 keep the sums below exact where
    // pages have that size.
    constexpr std::size_t page = 4096;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        // The codes are single bits, so one exit status can report several failures: 1 for the
        // setup, 2 if the disk did not fill, 4 for the wrong stopping point, 8 for a wrong tree,
        // 16 for leftovers and 32 for an exception.
        auto expect = [&](bool condition, int code) { failures |= condition ? 0 : code; };
        try {
            expect(::unshare(CLONE_NEWNS) == 0, 1);
            expect(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 1);
            const std::string mountPoint = folder_ / "Applications";
            // Roomy at first, so that the old tree fits; the limit is tightened once its use is
            // known.
            expect(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m") == 0, 1);
            Tree old = oldTree, next = newTree;
            const auto pages = [](std::size_t count, char fill) { return std::string(count * page, fill); };
            old["Contents/Resources/U.bin"] = {pages(32, 'u')};
            next["Contents/Resources/U.bin"] = {pages(32, 'u')};
            old["Contents/Resources/A.bin"] = {pages(8, 'a')};
            next["Contents/Resources/A.bin"] = {pages(10, 'A')};
            old["Contents/Resources/B.bin"] = {pages(4, 'b')};
            next["Contents/Resources/B.bin"] = {pages(6, 'B')};
            old["Contents/Resources/C.bin"] = {pages(8, 'c')};
            next["Contents/Resources/C.bin"] = {pages(10, 'C')};
            fs::remove_all(target_);
            fs::remove_all(backup_);
            fs::remove_all(source_);
            makeTree(target_, old);
            makeTree(backup_, old);
            makeTree(source_, next);
            struct statvfs space {};
            expect(::statvfs(mountPoint.c_str(), &space) == 0, 1);
            // Only the target lies on this file system, so the blocks in use are the room the old
            // tree takes.
            const std::size_t used = (space.f_blocks - space.f_bfree) * space.f_frsize;
            // The remount lowers the limit to 10 free pages and keeps the contents. A's new copy
            // takes all 10 before its old 8 are released, which leaves 8. B takes 6 and gives back
            // 4, which leaves 6. C needs 10 and fails.
            const std::string size = "size=" + std::to_string(used + 10 * page);
            expect(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, size.c_str()) == 0, 1);

            // The list inside install is lost when it throws, so the hook keeps its own.
            std::vector<std::string> written;
            bool full = false;
            try {
                install([&](const std::string& label) { written.push_back(label); });
            } catch (const std::system_error& error) {
                full = error.code() == std::errc::no_space_on_device;
            }
            expect(full, 2);
            // A and B grew; C did not fit.
            expect(std::find(written.begin(), written.end(), "Contents/Resources/B.bin") != written.end(), 4);
            expect(std::find(written.begin(), written.end(), "Contents/Resources/C.bin") == written.end(), 4);
            // The restore starts with about 6 free pages. A's old 8 do not fit beside its grown
            // 10, so the grown copy has to go first. U is unchanged and its 32 pages must not be
            // written again.
            UpdateTransaction::restore(target_, backup_, added());
            expect(UpdateTree::hashes(target_) == UpdateTree::hashes(backup_), 8);
            expect(temporaryFiles(target_).empty(), 16);
        } catch (const std::exception& error) {
            // The child shares the parent's stderr, so the text shows up in the test's output.
            std::fprintf(stderr, "%s\n", error.what());
            failures |= 32;
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpdateTransactionWriteAnchored, MakesFoldersAndLeavesNoTemporaryFile) {
    TempFolder folder;
    platform::Descriptor root{::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY)};
    // Neither Contents nor New exists, so the write has to make both. The folders get 0755,
    // although the mode asked for the file is 0644.
    UpdateTransaction::writeAnchored("content", "Contents/New/file", root.fd, 0644);
    std::ifstream in(folder / "Contents/New/file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
    EXPECT_EQ(modeOf(folder / "Contents/New"), 0755u);
    // A file cannot be renamed over a folder, so the write fails at its commit, and its temporary
    // file has to be cleaned up.
    fs::create_directory(folder / "Contents/occupied");
    writeFile(folder / "Contents/occupied/inside", "");
    EXPECT_EQ(failureOf([&] { UpdateTransaction::writeAnchored("x", "Contents/occupied", root.fd, 0644); }),
              "Could not save installation file.");
    EXPECT_TRUE(temporaryFiles(folder.path()).empty());
}

// The writer may change the folder but not read it, so the folder cannot be opened for its sync once
// the rename has replaced the file: the write took effect and succeeds, with nothing left beside it.
TEST(UpdateTransactionWrite, AFolderThatCannotBeOpenedForItsSyncStillTakesTheNewFile) {
    TempFolder folder;
    // The file system case needs a folder that can be written but not listed, so it gets one of
    // its own inside the temporary folder.
    const fs::path closed = folder / "closed";
    fs::create_directory(closed);
    writeFile(closed / "file", "old");
    // Root opens every folder, so the write runs as an ordinary user in a child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both folders are handed over while the process is still root, as only root may give them
        // away. The group changes before the user, because after setuid the process may no longer
        // change its group. When the test is not run as root, the current user will do.
        if (::geteuid() == 0 &&
            (::chown(folder.path().c_str(), 65534, 65534) != 0 || ::chown(closed.c_str(), 65534, 65534) != 0 ||
             ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        ::chmod(closed.c_str(), 0300);
        // Mode 0300 allows entries to be created and renamed but not listed. If the folder opens
        // all the same, the case is not the one to be tested, and code 3 says so.
        if (::open(closed.c_str(), O_RDONLY | O_DIRECTORY) >= 0) ::_exit(3);
        // The file may still belong to root, but a rename needs rights on the folder only, so this
        // user can replace it.
        const std::string sentence = failureOf([&] { UpdateTransaction::write("x", closed / "file", 0600); });
        ::chmod(closed.c_str(), 0700);
        std::ifstream in(closed / "file");
        // Looking for leftovers means listing the folder, which is why its read permission was
        // given back first.
        const bool replaced = std::string(std::istreambuf_iterator<char>(in), {}) == "x";
        ::_exit(sentence.empty() && replaced && temporaryFiles(closed).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Counts entries of every kind directly in the folder, so a forgotten file is noticed whatever its
// name.
std::size_t entries(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(UpdateTransactionWrite, ReplacesAtomicallyWithTheRequestedModeAndLeavesNothingBehind) {
    TempFolder folder;
    const std::string target = folder / "status.json";
    writeFile(target, "old");
    ::umask(077);
    // Under umask 077 a file created with 0644 ends up as 0600, so the writer has to set the mode
    // explicitly. The umask belongs to the whole process and is therefore changed back right after
    // the call.
    UpdateTransaction::write("{\"updating\":true}", target, 0644);
    ::umask(022);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"updating\":true}");
    // Only status.json itself may be there.
    EXPECT_EQ(entries(folder.path()), 1u);

    // A missing parent folder is an error here, whereas writeAnchored creates it.
    EXPECT_EQ(failureOf([&] { UpdateTransaction::write("x", folder / "missing/file", 0600); }),
              "Could not write the update.");
    std::filesystem::create_directory(folder / "occupied");
    writeFile(folder / "occupied/inside", "");
    // The target is a folder, so the failure comes at the commit and has its own sentence.
    EXPECT_EQ(failureOf([&] { UpdateTransaction::write("x", folder / "occupied", 0600); }),
              "Could not commit update file.");
    // status.json and the occupied folder are the two; neither failed write left a file beside
    // them.
    EXPECT_EQ(entries(folder.path()), 2u);
}

} // namespace
} // namespace ostrel
