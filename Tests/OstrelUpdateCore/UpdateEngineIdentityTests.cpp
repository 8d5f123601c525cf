/*
 * Tests how the update engine recognises its own protected copy, checks the protection of files
 * and folders, and switches over to that copy. Recognition looks at the path, protection looks at
 * real items on disk, and launching runs a copy step followed by a step that replaces the running
 * image. The protection test needs root because it creates items owned by different users.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "OstrelUpdateCore/UpdateEngineIdentity.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::failureOf;

// The path must be the root, then one folder named "engine-" plus a UUID, then the exact program
// name. Both paths are normalised first, so a trailing slash, "/." or "x/.." makes no difference,
// and the UUID may be in either case.
TEST(UpdateEngineIdentity, ExecutionCopyIsOstrelUpdaterInAnEngineFolderDirectlyUnderTheRoot) {
    const std::string root = "/Library/Application Support/OstrelUpdates";
    const std::string uuid = update::makeUUID();
    std::string lower = uuid;
    // tolower needs a value that fits an unsigned char, so a plain char, which may be negative, is
    // converted first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string executable, root;
        bool copy;
    };
    for (const auto& c : std::vector<Case>{
             {root + "/engine-" + uuid + "/OstrelUpdater", root, true},
             {root + "/engine-" + lower + "/OstrelUpdater", root, true},
             {root + "/engine-" + uuid + "/OstrelUpdater", root + "/.", true},
             {root + "/engine-" + uuid + "/OstrelUpdater", root + "/", true},
             {root + "/x/../engine-" + uuid + "/OstrelUpdater", root, true},
             {root + "/engine-1234/OstrelUpdater", root, false},
             {root + "/engine-" + uuid + "/OstrelUpdater-old", root, false},
             {root + "/" + uuid + "/OstrelUpdater", root, false},
             {root + "/engine-" + uuid + "/deeper/OstrelUpdater", root, false},
             {root + "/stage/engine-" + uuid + "/OstrelUpdater", root, false},
             {root + "/engine-/OstrelUpdater", root, false},
             {"/tmp/engine-" + uuid + "/OstrelUpdater", root, false},
             {"OstrelUpdater", root, false},
         })
        EXPECT_EQ(UpdateEngineIdentity::isExecutionCopy(c.executable, c.root), c.copy)
            << c.executable << " in " << c.root;
}

TEST(UpdateEngineIdentity, RequireProtectedWantsRootOwnedUnwritableItemsOfTheRightType) {
    OSTREL_REQUIRE_ROOT();
    testing::TempFolder folder;
    // Creates a file with the given mode and owner and always group 0, so the rows differ only in
    // the property they test.
    auto make = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        std::string path = folder / name;
        testing::writeFile(path, "x", mode);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    };
    auto makeFolder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        std::string path = folder / name;
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
        // mkdir applies the umask, which could strip the group write bit from 0775 and make that
        // row pass for the wrong reason. chmod sets the exact mode.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    };
    const std::string file = make("file", 0700);
    // Mode and owner are fine here; the second hard link is what gets it refused, since the same
    // content can be reached by another name.
    const std::string linked = make("linked", 0755);
    ASSERT_EQ(::link(linked.c_str(), (folder / "second").c_str()), 0);
    // Points to the file that passes, so the refusal shows that the link itself is examined and
    // not followed.
    const std::string symlink = folder / "symlink";
    ASSERT_EQ(::symlink(file.c_str(), symlink.c_str()), 0);

    struct Case {
        std::string path;
        bool directory;
        bool passes;
    };
    // 0720 and 0702 each add a single write bit, for group and for others. Owner 501 fails even
    // with mode 0700, because an owner can write to the item or change its mode.
    for (const auto& c : std::vector<Case>{
             {file, false, true},
             {file, true, false},
             {make("plain", 0755), false, true},
             {make("groupWritable", 0720), false, false},
             {make("otherWritable", 0702), false, false},
             {make("user", 0700, 501), false, false},
             {linked, false, false},
             {symlink, false, false},
             {folder / "missing", false, false},
             {makeFolder("dir", 0755), true, true},
             {makeFolder("dirAsFile", 0755), false, false},
             {makeFolder("dirGroupWritable", 0775), true, false},
             {makeFolder("dirOfUser", 0755, 501), true, false},
         })
        EXPECT_EQ(failureOf([&] { UpdateEngineIdentity::requireProtected(c.path, c.directory); }),
                  c.passes ? "" : "The update engine requires protected delivery before execution.")
            << c.path << " directory " << c.directory;
}

// On success the second step never returns, as the process image has been replaced. A normal
// return therefore counts as a failure, and a failed copy must keep the second step from running.
TEST(UpdateEngineIdentity, LaunchCopiesThenReexecutesAndFailsWhenTheImageStays) {
    int reexecutions = 0;
    EXPECT_EQ(failureOf(
                  [&] { UpdateEngineIdentity::launch([] { throw UpdateFailure("copy"); }, [&] { ++reexecutions; }); }),
              "copy");
    EXPECT_EQ(reexecutions, 0);
    // An error thrown by the second step reaches the caller as it is, without the general sentence
    // about the running image.
    EXPECT_EQ(failureOf([&] { UpdateEngineIdentity::launch([] {}, [] { throw UpdateFailure("exec"); }); }), "exec");
    EXPECT_EQ(failureOf([&] { UpdateEngineIdentity::launch([] {}, [&] { ++reexecutions; }); }),
              "The protected update engine did not replace its running image.");
    // The one call comes from the launch just above; the failed copy added none.
    EXPECT_EQ(reexecutions, 1);
}

} // namespace
} // namespace ostrel
