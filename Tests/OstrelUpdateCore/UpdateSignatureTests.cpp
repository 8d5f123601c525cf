/*
 * Checks the text of the signature requirement and the validation of a program file against a
 * trust store made for the test. The fixture creates one maker key and one notary key and copies
 * an unsigned program into its temporary folder. The test then signs, notarizes, re-signs and
 * removes that file in turn, so each check depends on the steps before it.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::TempFolder;
namespace cs = codesigning;

const std::string appIdentifier(FanControlIdentity::app);

TEST(UpdateSignature, RequirementNamesTeamAndIdentifier) {
    EXPECT_EQ(UpdateSignature::requirement("com.morvatek.ostrel.fanhelper", false),
              "anchor apple generic and certificate leaf[subject.OU] = \"9XW4KTQ2ZN\" and identifier "
              "\"com.morvatek.ostrel.fanhelper\"");
    // The flag only appends a clause; team and identifier are demanded either way.
    EXPECT_EQ(UpdateSignature::requirement(appIdentifier, true),
              "anchor apple generic and certificate leaf[subject.OU] = \"9XW4KTQ2ZN\" and identifier \"" + appIdentifier +
                  "\" and notarized");
}

class SignedProgram : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = cs::TrustStore(folder_.path() / "trust");
        cs::trustMaker(store_.folder(), FanControlIdentity::team, maker_);
        cs::trustNotary(store_.folder(), notary_);
        std::filesystem::copy_file("/bin/true", program_);
    }
    // Returns an empty string for an accepted program and the reason for a refused one. Only
    // UpdateFailure is caught, so an exception of another type fails the test.
    std::string check(const std::string& identifier, bool notarized) {
        try {
            auto information = UpdateSignature::validateCode(program_, identifier, notarized, store_);
            EXPECT_EQ(information.identifier, identifier);
            return "";
        } catch (const UpdateFailure& failure) {
            return failure.reason();
        }
    }

    // Declared before program_, which is built from it; members are initialized in the order of
    // declaration.
    TempFolder folder_;
    cs::TrustStore store_;
    cs::SigningKey maker_ = cs::SigningKey::generate();
    cs::SigningKey notary_ = cs::SigningKey::generate();
    std::string program_ = folder_ / "OstrelUpdater";
    const std::string refused = "Ostrel's developer signature could not be verified.";
};

TEST_F(SignedProgram, ValidatesTeamIdentifierAndNotarization) {
    EXPECT_EQ(check(appIdentifier, false), refused); // unsigned
    cs::signProgram(program_, appIdentifier, FanControlIdentity::team, "", maker_);
    EXPECT_EQ(check(appIdentifier, false), "");
    // The signature is good but made for the app, so asking for the helper's identifier is
    // refused. The next check asks for a notarization that does not exist yet.
    EXPECT_EQ(check(std::string(FanControlIdentity::helper), false), refused);
    EXPECT_EQ(check(appIdentifier, true), refused);
    cs::notarize(program_, notary_);
    EXPECT_EQ(check(appIdentifier, true), "");

    // Another maker's key, even with the right names, is not trusted.
    cs::signProgram(program_, appIdentifier, FanControlIdentity::team, "", cs::SigningKey::generate());
    EXPECT_EQ(check(appIdentifier, false), refused);
    // A missing file gives the same sentence as a bad signature, not a file system error.
    std::filesystem::remove(program_);
    EXPECT_EQ(check(appIdentifier, false), refused);
}

} // namespace
} // namespace ostrel
