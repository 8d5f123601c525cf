/*
 * Runs the signing and assessment tools in process, with argument lists in place of a shell, and
 * checks their exit codes. In these tests 0 means success, 1 a failed check or operation, 2 a
 * command not accepted as written, and 3 sound code that does not meet the requirement. The
 * fixture supplies the bundle, the trust store and the key files, and collects error text in one
 * stream.
 */
#include "Platform/CodeSigning/Tools.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrel::codesigning::testing {
namespace {

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        space.makeBundle();
        makerKey = space.root() / "maker.key";
        notaryKey = space.root() / "notary.key";
        // The tools take keys as file paths, so the shared keys are written out. The files lie in
        // the Workspace's folder and are removed with it.
        space.keys().maker.save(makerKey);
        space.keys().notary.save(notaryKey);
    }

    int codesign(std::vector<std::string> arguments) { return codesignTool(arguments, space.store(), errors); }
    int spctl(std::vector<std::string> arguments) { return assessTool(arguments, space.store(), errors); }
    // Builds the argument for -R. The leading = marks requirement text given inline; without it
    // the command is refused.
    std::string verifyAs(std::string_view identifier) { return "=" + requirement(identifier).text(); }

    Workspace space;
    fs::path makerKey, notaryKey;
    std::ostringstream errors;
};

TEST_F(Tools, VerifyExitsZeroOnlyForValidCodeMeetingTheRequirement) {
    const std::string bundle = space.bundle().string();
    EXPECT_EQ(codesign({"--verify", "--strict", "-R", verifyAs(appId), bundle}), 0);
    EXPECT_EQ(codesign({"--verify", "--strict", "--all-architectures", "-R", verifyAs(appId), bundle}), 0);
    EXPECT_EQ(codesign({"--verify", "--strict", "-R", verifyAs(helperId), bundle}), 3);
    EXPECT_EQ(codesign({"--verify", "--strict", "-R", requirement(appId).text(), bundle}), 2); // no "="
    // A requirement with an identifier but no team is refused as a command error, before the
    // bundle's validity matters.
    EXPECT_EQ(codesign({"--verify", "--strict", "-R", "=identifier \"com.example.app\"", bundle}), 2);
    EXPECT_EQ(codesign({"--verify", "--strict", bundle}), 2);
    EXPECT_EQ(codesign({"--verify", "--strict", "-R", verifyAs(appId), bundle, bundle}), 2);
    EXPECT_EQ(codesign({"--verify", "--trust-store", space.storePath().string(), "-R", verifyAs(appId), bundle}), 2);
    writeFile(space.bundle() / "Contents/Resources/data.txt", "changed");
    EXPECT_EQ(codesign({"--verify", "--strict", "-R", verifyAs(appId), bundle}), 1);
    // errors is not cleared between calls, so this searches the output of the whole test.
    EXPECT_NE(errors.str().find("sealed resource"), std::string::npos);
}

TEST_F(Tools, SignNotarizeAndAssess) {
    const std::string program = (space.root() / "tool-signed").string();
    writeFile(program, "some program", fs::perms(0755));
    writeFile(space.root() / "Info.plist", infoPlist({{"CFBundleVersion", "9"}}));
    EXPECT_EQ(codesign({"--sign", makerKey.string(), "--identifier", std::string(helperId), "--team", std::string(team),
                        "--info-plist", (space.root() / "Info.plist").string(), program}),
              0);
    // Checks the tool's work through the library and not just by its exit code.
    Validation signedProgram = validateStatic(program, requirement(helperId), space.store());
    ASSERT_TRUE(signedProgram.valid());
    EXPECT_EQ(signedProgram.information.infoPlist, infoPlist({{"CFBundleVersion", "9"}}));
    // Signing changes the program's file and must leave it executable.
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));

    const std::string bundle = space.bundle().string();
    // Only the notarization between this assessment and the next turns 3 into 0.
    EXPECT_EQ(spctl({"--assess", "--type", "execute", bundle}), 3);
    EXPECT_EQ(codesign({"--notarize", notaryKey.string(), bundle}), 0);
    EXPECT_EQ(spctl({"--assess", "--type", "execute", bundle}), 0);
    EXPECT_EQ(spctl({"--assess", "--type", "install", bundle}), 2);
    EXPECT_EQ(spctl({"--type", "execute", bundle}), 2);

    // A private key that others may read is refused.
    fs::permissions(makerKey, fs::perms(0644));
    // The arguments are complete, so the result is 1 and not 2.
    EXPECT_EQ(codesign({"--sign", makerKey.string(), "--identifier", "x", "--team", std::string(team), program}), 1);
}

} // namespace
} // namespace ostrel::codesigning::testing
