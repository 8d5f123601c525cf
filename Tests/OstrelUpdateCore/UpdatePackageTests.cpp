/*
 * Checks which app bundles the updater accepts and which pairs of old and new installs it treats
 * as compatible. Small bundles are made and signed on the spot, and a failure is compared by its
 * sentence, an empty one meaning acceptance. The outside assessment is replaced by a function that
 * records the paths it is given, so a test can tell whether it ran. The migration tests work on
 * the built-in file tables and on reference bundles whose location is set at compile time.
 */
#include <filesystem>
#include <fstream>

#include <plist/plist.h>

#include <gtest/gtest.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/Original85Migration.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "TestSupport.hpp"
#include "Tests/Support/SignedBundles.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::SignedBundles;
using testing::TempFolder;

// Several faults share this sentence: a build that is too low, malformed or not the expected one,
// and a wrong app identifier. A match alone does not tell which of them was found.
const std::string identityInvalid = "The update version or application identity is invalid.";
const std::string signatureFailed = "Ostrel's developer signature could not be verified.";
const std::string mismatch = "The protected copy differs from the Gatekeeper-assessed package.";

// Leaves every other field at its default. The build stays text so that malformed values such as
// 9x can be put into a bundle.
bundle::BundleContents build(const std::string& text) {
    bundle::BundleContents contents;
    contents.build = text;
    return contents;
}

class UpdatePackage : public ::testing::Test {
protected:
    // Without an expected build, any acceptable build passes. The checks are assembled anew on
    // each call, so a test that replaces assess_ affects the calls that follow.
    std::string check(const std::string& bundle, std::optional<std::int64_t> expected = std::nullopt,
                      bool notarized = false, bool updater = true,
                      const std::optional<VerifiedUpdate>& assessed = std::nullopt) {
        return failureOf(
            [&] { UpdateSignature::package(bundle, expected, notarized, updater, assessed, bundles_.checks(assess_)); });
    }

    TempFolder folder_;
    // Must be declared after folder_, whose path its initializer uses.
    SignedBundles bundles_{folder_.path()};
    std::vector<std::string> assessed_;
    // Accepts everything and only records the path; tests replace it to simulate a refusal.
    std::function<void(const std::string&)> assess_ = [this](const std::string& path) { assessed_.push_back(path); };
};

TEST_F(UpdatePackage, JudgesTheBuildAndItsExpectedValue) {
    // 75 and 76 mark the lower bound: 76 is the first build accepted when none is expected.
    const struct {
        std::string build;
        std::optional<std::int64_t> expected;
        std::string sentence;
    } cases[] = {
        {"75", std::nullopt, identityInvalid},
        {"76", std::nullopt, ""},
        {"91", 90, identityInvalid},
        {"90", 90, ""},
        {"9x", std::nullopt, identityInvalid},
        // Builds are 64-bit: 2^32 + 91 is not 91, and a build past 32 bits is a build like any other.
        {"91", 4'294'967'387, identityInvalid},
        {"4294967387", 91, identityInvalid},
        {"4294967387", 4'294'967'387, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(bundles_.make("b" + c.build, build(c.build)), c.expected), c.sentence) << c.build;
    // Acceptance alone would not show a shortened number, so the returned build is compared as
    // well.
    EXPECT_EQ(UpdateSignature::package(bundles_.make("wide", build("4294967387")), std::nullopt, false, true,
                                       std::nullopt, bundles_.checks(assess_))
                  .build,
              4'294'967'387);
}

TEST_F(UpdatePackage, ComparesTheHelperBuildAsText) {
    auto contents = build("90");
    // Equal to 90 as a number but not as text, which is what the comparison goes by.
    contents.helperBuild = "0090";
    EXPECT_EQ(check(bundles_.make("helper", contents)), "The app and cooling helper versions do not match.");
    // The helper build is still wrong here, so getting the identity sentence shows that the
    // identity is judged before the two versions are compared.
    contents.appIdentifier = "com.example.other";
    EXPECT_EQ(check(bundles_.make("identity", contents)), identityInvalid);
}

TEST_F(UpdatePackage, ChecksTheUpdaterOnlyWhenRequired) {
    auto contents = build("90");
    // The updater carries the helper's identifier, a valid name in the wrong place. The same
    // bundle passes once the updater check is turned off.
    contents.updaterIdentifier = std::string(FanControlIdentity::helper);
    const std::string bundle = bundles_.make("updater", contents);
    EXPECT_EQ(check(bundle, 90, false, true), signatureFailed);
    EXPECT_EQ(check(bundle, 90, false, false), "");

    // A bundle signed by a key the trust store does not hold.
    SignedBundles stranger((folder_.path() / "stranger"));
    EXPECT_EQ(check(stranger.make("app", build("90"))), signatureFailed);
}

TEST_F(UpdatePackage, AssessesOnlyWhenNotarizationIsDemanded) {
    const std::string bundle = bundles_.make("app", build("90"));
    // Without the demand for notarization the package is still verified and described in full, but
    // it is not marked as approved.
    auto plain = UpdateSignature::package(bundle, 90, false, true, std::nullopt, bundles_.checks(assess_));
    EXPECT_TRUE(assessed_.empty());
    EXPECT_FALSE(plain.gatekeeperApproved);
    EXPECT_EQ(plain.build, 90);
    EXPECT_EQ(plain.version, "2.2");
    EXPECT_EQ(plain.files, UpdateTree::hashes(bundle));

    // This result serves below as the earlier assessment against which a copy is compared.
    auto approved = UpdateSignature::package(bundle, 90, true, true, std::nullopt, bundles_.checks(assess_));
    EXPECT_EQ(assessed_, std::vector<std::string>{bundle});
    EXPECT_TRUE(approved.gatekeeperApproved);

    // The earlier result stands in for the assessment, and must match in every field.
    assessed_.clear();
    EXPECT_EQ(check(bundle, 90, true, true, approved), "");
    EXPECT_TRUE(assessed_.empty());
    // Three results that each differ in one field: the approval, the version, or the digest of a
    // single file whose path stays the same.
    auto refusedBefore = approved;
    refusedBefore.gatekeeperApproved = false;
    auto otherVersion = approved;
    otherVersion.version = "2.3";
    auto otherFile = approved;
    otherFile.files.begin()->second = std::string(64, '0');
    for (const auto& assessed : {refusedBefore, otherVersion, otherFile})
        EXPECT_EQ(check(bundle, 90, true, true, assessed), mismatch);
    EXPECT_EQ(check(bundle, 90, false, true, refusedBefore), ""); // ignored without notarization

    // An assessment that refuses passes its failure on.
    assess_ = [](const std::string&) { throw UpdateProcessFailure("spctl", 3, "rejected"); };
    EXPECT_THROW(UpdateSignature::package(bundle, 90, true, true, std::nullopt, bundles_.checks(assess_)),
                 UpdateProcessFailure);

    // The assessment still throws at this point, so the signature sentence shows that missing
    // notarization is found before the assessment is asked.
    auto unnotarized = build("90");
    unnotarized.notarized = false;
    EXPECT_EQ(check(bundles_.make("unnotarized", unnotarized), 90, true), signatureFailed);
}

// Builds a dictionary and returns it as XML or binary bytes. It takes over the values passed in:
// the dictionary owns them once set, and freeing the root frees them too, so a node must not be
// used again or given to two calls.
std::string plistBytes(const std::vector<std::pair<std::string, plist_t>>& items, bool binary = false) {
    plist_t root = plist_new_dict();
    for (const auto& [key, value] : items) plist_dict_set_item(root, key.c_str(), value);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    binary ? plist_to_bin(root, &bytes, &length) : plist_to_xml(root, &bytes, &length);
    // Copied by length, because the binary form contains zero bytes.
    std::string out(bytes, length);
    std::free(bytes);
    plist_free(root);
    return out;
}

TEST(UpdateCompatibility, LoginRegistrationIgnoresOnlyTheVersions) {
    // Writes the same text under both version keys. The extra node is handed on to plistBytes and
    // is freed there, so each call needs a new one.
    auto base = [](const char* version, plist_t extra = nullptr, bool binary = false) {
        std::vector<std::pair<std::string, plist_t>> items{
            {"CFBundleIdentifier", plist_new_string("com.morvatek.ostrel.loginhelper")},
            {"CFBundleVersion", plist_new_string(version)},
            {"CFBundleShortVersionString", plist_new_string(version)},
            {"LSBackgroundOnly", plist_new_uint(1)},
        };
        if (extra) items.emplace_back("Extra", extra);
        return plistBytes(items, binary);
    };
    // The versions differ and one side is XML while the other is binary; neither counts as a
    // change of registration.
    EXPECT_TRUE(UpdateCompatibility::loginRegistrationUnchanged(base("85"), base("86", nullptr, true)));
    // A key found on one side only counts as a change.
    EXPECT_FALSE(UpdateCompatibility::loginRegistrationUnchanged(base("85"), base("86", plist_new_bool(true))));
    EXPECT_FALSE(UpdateCompatibility::loginRegistrationUnchanged(plistBytes({{"LSBackgroundOnly", plist_new_uint(1)}}),
                                                                 plistBytes({{"LSBackgroundOnly", plist_new_uint(2)}})));
    // Numbers compare by value, containers deeply.
    EXPECT_TRUE(UpdateCompatibility::loginRegistrationUnchanged(plistBytes({{"n", plist_new_uint(2)}}),
                                                                plistBytes({{"n", plist_new_real(2.0)}})));
    // Wraps the text in an array, so a difference can only be found by comparing the contents of
    // the container.
    auto nested = [](const char* inner) {
        plist_t array = plist_new_array();
        plist_array_append_item(array, plist_new_string(inner));
        return plistBytes({{"a", array}});
    };
    EXPECT_TRUE(UpdateCompatibility::loginRegistrationUnchanged(nested("x"), nested("x")));
    EXPECT_FALSE(UpdateCompatibility::loginRegistrationUnchanged(nested("x"), nested("y")));

    // A well-formed property list whose root is an array. It gets a sentence of its own, while
    // text that cannot be parsed only has to throw something.
    plist_t array = plist_new_array();
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(array, &bytes, &length);
    const std::string notDictionary(bytes, length);
    std::free(bytes);
    plist_free(array);
    EXPECT_EQ(failureOf([&] { UpdateCompatibility::loginRegistrationUnchanged(notDictionary, base("85")); }),
              "Invalid login service metadata.");
    EXPECT_ANY_THROW(UpdateCompatibility::loginRegistrationUnchanged("not a property list", base("85")));
}

TEST(UpdateCompatibility, OnlyBuild78IsExemptFromPriorNotarization) {
    // The neighbours 77 and 79 show that the exemption is for one build and not a threshold. With
    // false as the first argument nothing is required for any of the three.
    EXPECT_TRUE(UpdateCompatibility::requiresPriorNotarization(true, 77));
    EXPECT_FALSE(UpdateCompatibility::requiresPriorNotarization(true, 78));
    EXPECT_TRUE(UpdateCompatibility::requiresPriorNotarization(true, 79));
    for (int old : {77, 78, 79}) EXPECT_FALSE(UpdateCompatibility::requiresPriorNotarization(false, old));
}

const std::string migrationRefused = Original85Migration::refused;

TEST(Original85Migration, AdmitsOnlyTheExactTables) {
    const auto& old = Original85Migration::oldFiles();
    const auto& update = Original85Migration::newFiles();
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(failureOf([&] { Original85Migration::validate(85, 86, old, update); }), "");

    // Each variant departs from the table in one entry: a changed digest, an added path or a
    // missing one. The table must therefore match as a whole; containing it, or being contained in
    // it, is not enough.
    auto changed = update;
    changed.begin()->second = std::string(64, 'a');
    auto extra = update;
    extra["Contents/Resources/extra"] = std::string(64, 'b');
    auto fewer = update;
    fewer.erase(fewer.begin());
    for (const auto& map : {changed, extra, fewer})
        EXPECT_EQ(failureOf([&] { Original85Migration::validate(85, 86, old, map); }), migrationRefused);
    // Builds and tables are swapped together, so they agree with each other, but the migration
    // runs in one direction only.
    EXPECT_EQ(failureOf([&] { Original85Migration::validate(86, 85, update, old); }), migrationRefused);
    // The right build numbers do not help when both tables are empty.
    EXPECT_EQ(failureOf([&] { Original85Migration::validate(85, 86, {}, {}); }), migrationRefused);
}

TEST(Original85Migration, PreflightVerifiesTheReferenceBundlesWithoutChangingThem) {
    const fs::path reference = OSTREL_REFERENCE_BUNDLES;
    const std::string old = (reference / "original85/Ostrel.app").string();
    const std::string update = (reference / "published86/Ostrel.app").string();
    std::vector<std::string> assessed;
    // The assessment only records paths, while signatures are verified against the trust store
    // that belongs to the reference bundles.
    UpdateSignature::Checks checks{codesigning::TrustStore(OSTREL_BUNDLE_TRUST),
                                   [&](const std::string& path) { assessed.push_back(path); }};
    const auto before = UpdateTree::hashes(old);
    EXPECT_EQ(failureOf([&] { Original85Migration::preflight(old, update, checks); }), "");
    // Both bundles are assessed once, the old one first. This is checked before the refused calls
    // below, which could add to the list.
    EXPECT_EQ(assessed, (std::vector<std::string>{old, update}));
    // The same bundle on both sides leaves one of them with the wrong build: first 86 where 85
    // belongs, then 85 where 86 belongs.
    EXPECT_EQ(failureOf([&] { Original85Migration::preflight(update, update, checks); }), identityInvalid);
    EXPECT_EQ(failureOf([&] { Original85Migration::preflight(old, old, checks); }), identityInvalid);
    // Compares the hashes after the accepted run and both refused ones.
    EXPECT_EQ(UpdateTree::hashes(old), before);
}

TEST(Original85Migration, RefusesA84Install) {
    TempFolder folder;
    SignedBundles bundles(folder.path());
    std::string sentence = failureOf([&] {
        Original85Migration::preflight(bundles.make("84", build("84")), bundles.make("86", build("86")),
                                       bundles.checks());
    });
    // The identity sentence and not the migration's own: the build is refused before the file
    // tables come into play.
    EXPECT_EQ(sentence, identityInvalid);
}

} // namespace
} // namespace ostrel
