/*
 * Runs the release tool as a separate process and checks its output with the application's own
 * code. The accepted case follows the path of an update: decode and validate the feed, compare the
 * archive's hash, unpack it and compare the file trees. The refused cases expect exit code 1.
 */
#include "Kaltro/Updates/OstrelUpdateManifest.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Tests/OstrelUpdateCore/TestSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

const std::string base = "https://updates.example.test:8443/ostrel";

// The paths are wrapped in single quotes for the shell, so they must not contain one. The tool's
// output is discarded and only its exit code is returned.
int runTool(const fs::path& bundle, const fs::path& output) {
    const std::string command = std::string(RELEASE_TOOL) + " '" + bundle.string() + "' '" + output.string() + "' '" +
                                base + "' --trust=" + BUNDLE_TRUST + " >/dev/null 2>&1";
    return WEXITSTATUS(std::system(command.c_str()));
}

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ReleaseTool, PacksWhatTheApplicationAccepts) {
    testing::TempFolder output;
    ASSERT_EQ(runTool(BUNDLE_DIR, output.path()), 0);

    const auto manifest = OstrelUpdateManifest::decode(readWhole(output.path() / "feed.json"));
    EXPECT_NO_THROW(manifest.validate(base + "/feed.json"));
    // The archive's name carries the build number, and the feed must point to that name under the
    // base address.
    const std::string name = "Ostrel-" + std::to_string(manifest.build) + ".zip";
    EXPECT_EQ(manifest.downloadURL, base + "/" + name);
    const fs::path archive = output.path() / name;
    ASSERT_TRUE(fs::is_regular_file(archive));
    EXPECT_EQ(manifest.sha256, UpdateTree::sha256(readWhole(archive)));

    const std::string unpacked = UpdateArchive::extract(archive, manifest.sha256);
    EXPECT_EQ(fs::path(unpacked).filename(), "Ostrel.app");
    EXPECT_EQ(UpdateTree::hashes(unpacked), UpdateTree::hashes(BUNDLE_DIR));
    // extract unpacks into a folder of its own, which the caller has to delete along with the
    // bundle.
    fs::remove_all(fs::path(unpacked).parent_path());
}

TEST(ReleaseTool, RefusesABundleThePackageCheckRefuses) {
    testing::TempFolder work;
    const fs::path copy = work.path() / "changed/Ostrel.app";
    fs::create_directories(copy.parent_path());
    ASSERT_EQ(std::system(("cp -a '" + std::string(BUNDLE_DIR) + "' '" + copy.string() + "'").c_str()), 0);
    // The temporary stream closes at the end of this statement, so the extra file is complete
    // before the tool reads the bundle.
    std::ofstream(copy / "Contents/Resources/extra.txt") << "not sealed";
    EXPECT_EQ(runTool(copy, work.path() / "out"), 1);
    EXPECT_FALSE(fs::exists(work.path() / "out/feed.json"));

    // The contents are unchanged here; the bundle's name alone must be enough for a refusal.
    const fs::path renamed = work.path() / "Kaltro.app";
    ASSERT_EQ(std::system(("cp -a '" + std::string(BUNDLE_DIR) + "' '" + renamed.string() + "'").c_str()), 0);
    EXPECT_EQ(runTool(renamed, work.path() / "out"), 1);
}

} // namespace
} // namespace ostrel
