/*
 * Exercises static validation of signed bundles and single programs against a trust store, and the
 * assessment that also asks for notarization. The tests take a freshly signed Workspace bundle,
 * damage or re-sign part of it on disk, then compare the SigningStatus that comes back. Resealing
 * after a change matters: without it the outer seal reports the change, with it the seal fits
 * again and only deeper checks on nested code or keys can refuse. The trust store test leaves the
 * bundle alone and spoils the store instead. Keys are shared by the whole test program, while the
 * files belong to one Workspace.
 */
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace ostrel::codesigning::testing {
namespace {

// Googletest builds a new fixture object for each test, so each one starts from its own temporary
// folder with an intact bundle and can damage it without restoring it.
class StaticValidation : public ::testing::Test {
protected:
    void SetUp() override { space.makeBundle(); }

    // Checks the bundle as it is on disk now, against its own identifier and the default team,
    // with notarization not required. A new TrustStore is made for each call.
    SigningStatus bundleStatus() { return validateStatic(space.bundle(), requirement(appId), space.store()).status; }

    Workspace space;
};

TEST_F(StaticValidation, ValidBundleAndItsProgramsPassWithTheirSigningInformation) {
    Validation app = validateStatic(space.bundle(), requirement(appId), space.store());
    // Stops the test on failure, since the information compared below belongs to an accepted
    // bundle.
    ASSERT_EQ(app.status, SigningStatus::valid);
    EXPECT_EQ(app.information.identifier, appId);
    EXPECT_EQ(app.information.teamIdentifier, team);
    EXPECT_EQ(app.information.uniqueCodeHash.size(), 32u);
    EXPECT_EQ(app.information.mainExecutable, space.bundle() / "Contents/MacOS/Main");
    // For a bundle the reported Info.plist is the exact content of the file. The single helper
    // below has no such file, so its plist is the text handed to signProgram.
    EXPECT_EQ(app.information.infoPlist, readFile(space.bundle() / "Contents/Info.plist"));
    EXPECT_FALSE(app.information.notarized);

    Validation helper = validateStatic(space.helper(), requirement(helperId), space.store());
    ASSERT_EQ(helper.status, SigningStatus::valid);
    EXPECT_EQ(helper.information.infoPlist, infoPlist({{"CFBundleVersion", "206"}}));
    // A single program is its own main executable.
    EXPECT_EQ(helper.information.mainExecutable, space.helper());
    EXPECT_TRUE(validateStatic(space.legacy(), requirement(legacyId), space.store()).valid());
    EXPECT_TRUE(validateStatic(space.login(), requirement(loginId), space.store()).valid());
}

TEST_F(StaticValidation, OneChangedByteInAnyFileIsRefused) {
    // The list is taken first, with paths relative to the bundle, because the loop below deletes
    // and recreates the tree, which a running directory iterator could not be relied on to
    // survive.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(space.bundle()))
        if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(space.bundle()));
    // makeBundle writes eight files itself and signing adds at least the outer manifest, which
    // makes nine. The bound keeps a short listing from passing the test with little checked.
    ASSERT_GE(files.size(), 9u);
    std::string pristine = space.root() / "pristine.app";
    // Copied back after each flip, so the bundle does not have to be signed again.
    fs::copy(space.bundle(), pristine, fs::copy_options::recursive);
    for (const fs::path& file : files) {
        // Early, middle and last byte: the code, and the signature behind it.
        for (std::size_t at :
             {std::size_t{0}, readFile(space.bundle() / file).size() / 2, readFile(space.bundle() / file).size() - 1}) {
            // The offsets are worked out from the intact file before the first flip. A 17-byte
            // file is hit at 0, 8 and 16.
            flipByte(space.bundle() / file, at);
            // Which status comes back depends on the file: a changed resource breaks the seal, a
            // changed main executable its own signature. So the test asks only that the result is
            // not valid.
            EXPECT_NE(bundleStatus(), SigningStatus::valid) << file << " byte " << at;
            // The old tree has to go first: without an overwrite option fs::copy fails on files
            // that already exist.
            fs::remove_all(space.bundle());
            fs::copy(pristine, space.bundle(), fs::copy_options::recursive);
        }
    }
    // Shows that a copied-back bundle still validates, so the refusals above came from the flipped
    // bytes and not from the copying.
    EXPECT_EQ(bundleStatus(), SigningStatus::valid);
}

// One row of the table below: change acts on a newly sealed Workspace, and expected is the status
// of its outer bundle afterwards. The name appears only in the failure message.
struct Tampering {
    const char* name;
    std::function<void(Workspace&)> change;
    SigningStatus expected;
};

TEST_F(StaticValidation, TamperedBundlesAreRefused) {
    const Keys& keys = Keys::shared();
    // Rows that do not reseal leave the old manifest in place, so an added, removed or edited
    // resource shows as resourcesModified. A main executable with changed code gives
    // invalidSignature, one with no signature unsignedCode. Rows that change nested code and
    // reseal make the outer seal agree with the change, which leaves the nested check to refuse.
    // Modes are judged by their effect: closing a folder to 0700 is accepted, opening it to group
    // writes with 0775 is not.
    const std::vector<Tampering> cases{
        {"resource changed", [](Workspace& w) { writeFile(w.bundle() / "Contents/Resources/data.txt", "other"); },
         SigningStatus::resourcesModified},
        {"file added", [](Workspace& w) { writeFile(w.bundle() / "Contents/Resources/extra", "x"); },
         SigningStatus::resourcesModified},
        {"file added beside the manifest",
         [](Workspace& w) { writeFile(w.bundle() / "Contents/_CodeSignature/extra", "x"); },
         SigningStatus::resourcesModified},
        {"file removed", [](Workspace& w) { fs::remove(w.bundle() / "Contents/Resources/data.txt"); },
         SigningStatus::resourcesModified},
        {"nested program removed", [](Workspace& w) { fs::remove(w.helper()); }, SigningStatus::resourcesModified},
        {"manifest removed", [](Workspace& w) { fs::remove(w.bundle() / "Contents/_CodeSignature/CodeResources"); },
         SigningStatus::resourcesModified},
        {"link added", [](Workspace& w) { fs::create_symlink("data.txt", w.bundle() / "Contents/Resources/link"); },
         SigningStatus::resourcesModified},
        {"Info.plist naming its executable with a NUL inside",
         [](Workspace& w) {
             writeFile(w.bundle() / "Contents/Info.plist",
                       std::
                           string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist><dict><key>CFBundleExecutable</key>"
                                  "<string>Main\0\0\0</string></dict></plist>\n",
                                  104));
         },
         SigningStatus::unsignedCode},
        {"empty folder added", [](Workspace& w) { fs::create_directory(w.bundle() / "Contents/Resources/extra"); },
         SigningStatus::resourcesModified},
        {"file made writable by others",
         [](Workspace& w) { fs::permissions(w.bundle() / "Contents/Resources/data.txt", fs::perms(0666)); },
         SigningStatus::resourcesModified},
        {"folder closed to group and others stays sealed",
         [](Workspace& w) { fs::permissions(w.bundle() / "Contents/Resources", fs::perms(0700)); }, SigningStatus::valid},
        {"folder made writable by its group",
         [](Workspace& w) { fs::permissions(w.bundle() / "Contents/Resources", fs::perms(0775)); },
         SigningStatus::resourcesModified},
        {"main executable made writable by others",
         [](Workspace& w) { fs::permissions(w.bundle() / "Contents/MacOS/Main", fs::perms(0777)); },
         SigningStatus::resourcesModified},
        // An installed copy is written 0755 or 0644 whatever the signed tree carried.
        {"file sealed 0777 now 0755",
         [](Workspace& w) {
             // The mode is set before sealing, so the seal is made over a 0777 file and the write
             // bits are dropped afterwards. The file is executable under both modes, and the lost
             // write bits do not count as a change.
             fs::permissions(w.bundle() / "Contents/Resources/data.txt", fs::perms(0777));
             w.seal();
             fs::permissions(w.bundle() / "Contents/Resources/data.txt", fs::perms(0755));
         },
         SigningStatus::valid},
        {"file sealed setuid now without the bit",
         [](Workspace& w) {
             ::chmod((w.bundle() / "Contents/Resources/data.txt").c_str(), 04755);
             // Sealed while the file still carries 04755. Had the bit been dropped first, the row
             // would not test a difference between seal and disk.
             w.seal();
             ::chmod((w.bundle() / "Contents/Resources/data.txt").c_str(), 0755);
         },
         SigningStatus::valid},
        {"file sealed executable now not",
         [](Workspace& w) { fs::permissions(w.bundle() / "Contents/MacOS/Main", fs::perms(0644)); },
         SigningStatus::resourcesModified},
        {"main executable code changed", [](Workspace& w) { flipByte(w.bundle() / "Contents/MacOS/Main", 0); },
         SigningStatus::invalidSignature},
        {"main executable unsigned",
         [](Workspace& w) { writeFile(w.bundle() / "Contents/MacOS/Main", "main program code", fs::perms(0755)); },
         SigningStatus::unsignedCode},
        {"nested program of another team, resealed",
         [&](Workspace& w) {
             // The maker's key is in the store for the default team only, so a program claiming
             // the other team fails although the key is a known one. Signing changes the helper
             // file, hence the reseal.
             signProgram(w.helper(), helperId, otherTeam, "", keys.maker);
             w.seal();
         },
         SigningStatus::nestedCodeInvalid},
        {"nested program by a stranger's key, resealed",
         [&](Workspace& w) {
             // Identifier and team are the expected ones here; only the key is unknown to the
             // store.
             signProgram(w.helper(), helperId, team, "", keys.stranger);
             w.seal();
         },
         SigningStatus::nestedCodeInvalid},
        {"nested program unsigned, resealed",
         [](Workspace& w) {
             // Replaces the signed program with bare code, so no signature is left in it, while
             // mode 0755 keeps it executable.
             writeFile(w.legacy(), "helper code", fs::perms(0755));
             w.seal();
         },
         SigningStatus::nestedCodeInvalid},
        {"nested bundle changed, resealed",
         [](Workspace& w) {
             // The extra file breaks the login item's own seal. Resealing the outer bundle does
             // not mend the inner one, so the damage is still found there.
             writeFile(w.login() / "Contents/Resources/added", "x");
             w.seal();
         },
         SigningStatus::nestedCodeInvalid},
        {"sealed by a stranger's key", [&](Workspace& w) { w.seal(&keys.stranger); }, SigningStatus::notTrusted},
    };
    for (const Tampering& tampering : cases) {
        // A Workspace per row keeps the changes apart; otherwise the damage of one row would
        // decide the result of the next. The keys are shared, so this costs new signatures but no
        // new keys.
        Workspace fresh;
        fresh.makeBundle();
        tampering.change(fresh);
        EXPECT_EQ(validateStatic(fresh.bundle(), requirement(appId), fresh.store()).status, tampering.expected)
            << tampering.name;
    }
}

TEST_F(StaticValidation, AProgramMeetsOnlyItsOwnIdentifierTeamAndNotarization) {
    // Re-signing a nested program with another identifier keeps a resealed bundle valid, but the
    // program no longer meets the requirement that names it.
    signProgram(space.helper(), "com.example.impostor", team, "", space.keys().maker);
    // The helper's bytes changed with its new signature, so the outer bundle has to be sealed
    // again before it can validate.
    space.seal();
    EXPECT_EQ(bundleStatus(), SigningStatus::valid);
    // Refused for its identifier alone: the key and the team are still the ones the store accepts.
    EXPECT_EQ(validateStatic(space.helper(), requirement(helperId), space.store()).status,
              SigningStatus::requirementNotMet);

    // helperId, com.example.helper, is the beginning of legacyId, com.example.helper.legacy, so
    // this result needs identifiers to be compared whole and not by prefix.
    EXPECT_EQ(validateStatic(space.legacy(), requirement(helperId), space.store()).status,
              SigningStatus::requirementNotMet);
    // Right identifier, but a team the program was not signed for. The check after it asks for a
    // notarization the program was not given.
    EXPECT_EQ(validateStatic(space.legacy(), requirement(legacyId, otherTeam), space.store()).status,
              SigningStatus::requirementNotMet);
    EXPECT_EQ(validateStatic(space.legacy(), requirement(legacyId, team, true), space.store()).status,
              SigningStatus::requirementNotMet);

    // The maker's key is trusted only for the team its store entry names.
    signProgram(space.legacy(), legacyId, otherTeam, "", space.keys().maker);
    // Identifier and team now match what is asked, so the refusal comes from the key and is
    // notTrusted, not requirementNotMet.
    EXPECT_EQ(validateStatic(space.legacy(), requirement(legacyId, otherTeam), space.store()).status,
              SigningStatus::notTrusted);
}

TEST_F(StaticValidation, NothingIsReadThroughALink) {
    // The link leads to a valid bundle, yet the answer is the same as for a path where nothing
    // exists.
    fs::create_symlink(space.bundle(), space.root() / "linked.app");
    EXPECT_EQ(validateStatic(space.root() / "linked.app", requirement(appId), space.store()).status,
              SigningStatus::codeNotFound);
    fs::create_directory(space.root() / "real");
    // real and via lead to the same folder, so the two checks below differ only in the path. The
    // first must pass for the second to show that a link in a parent folder is refused too, not
    // just one at the end of the path.
    fs::create_directory_symlink(space.root() / "real", space.root() / "via");
    // A program carries its signature inside its own file, so a copy outside the bundle validates
    // alone.
    fs::copy(space.legacy(), space.root() / "real/program");
    EXPECT_TRUE(validateStatic(space.root() / "real/program", requirement(legacyId), space.store()).valid());
    EXPECT_EQ(validateStatic(space.root() / "via/program", requirement(legacyId), space.store()).status,
              SigningStatus::codeNotFound);
    EXPECT_EQ(validateStatic(space.root() / "missing", requirement(legacyId), space.store()).status,
              SigningStatus::codeNotFound);
}

// A plain TEST, as each case builds its own Workspace. One bad entry makes the whole store
// unusable: a spoiled notary key stops even a check that does not ask for notarization.
TEST(TrustStore, AnUnsafeOrMissingStoreRefusesEverything) {
    using Change = std::function<void(const fs::path& store, const fs::path& root)>;
    // The team is part of the key's file name: for the default team this gives
    // maker-TEAM4TESTS.pem inside the store.
    auto makerKey = [](const fs::path& store) { return store / ("maker-" + std::string(team) + ".pem"); };
    const std::vector<std::pair<const char*, Change>> cases{
        {"key file writable by others",
         [&](const fs::path& s, const fs::path&) { fs::permissions(makerKey(s), fs::perms(0646)); }},
        {"key file writable by its group",
         [&](const fs::path& s, const fs::path&) { fs::permissions(makerKey(s), fs::perms(0664)); }},
        {"key file is a link",
         [&](const fs::path& s, const fs::path& root) {
             // The key is moved unchanged and stays reachable, so only the link in its place can
             // cause the refusal.
             fs::rename(makerKey(s), root / "maker.pem");
             fs::create_symlink(root / "maker.pem", makerKey(s));
         }},
        {"key file has a second link",
         [&](const fs::path& s, const fs::path& root) { fs::create_hard_link(makerKey(s), root / "second.pem"); }},
        {"key file is not a key",
         [&](const fs::path& s, const fs::path&) {
             // Framed like a PEM public key, so the content has to be rejected and not a missing
             // frame. The notary case below has no frame at all.
             writeFile(makerKey(s), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
         }},
        {"notary key file is not a key", [](const fs::path& s, const fs::path&) { writeFile(s / "notary.pem", "junk"); }},
        {"store writable by others", [](const fs::path& s, const fs::path&) { fs::permissions(s, fs::perms(0757)); }},
        {"store is a link",
         [](const fs::path& s, const fs::path& root) {
             // As with the key file, the store's content stays intact behind the link.
             fs::rename(s, root / "real-trust");
             fs::create_directory_symlink(root / "real-trust", s);
         }},
        {"store missing", [](const fs::path& s, const fs::path&) { fs::remove_all(s); }},
    };
    for (const auto& [name, change] : cases) {
        Workspace space;
        space.makeBundle();
        // Shows the store working before the change, so the status afterwards is due to the
        // change.
        ASSERT_TRUE(validateStatic(space.bundle(), requirement(appId), space.store()).valid());
        // Comes before the next space.store() call, so that TrustStore is built on the spoiled
        // folder.
        change(space.storePath(), space.root());
        EXPECT_EQ(validateStatic(space.bundle(), requirement(appId), space.store()).status,
                  SigningStatus::trustStoreUnavailable)
            << name;
    }
}

TEST_F(StaticValidation, NotarizationAndTheAssessment) {
    const TrustStore store = space.store();
    // The bundle is validly signed, but the assessment wants notarization on top. It reports the
    // lack as an unmet requirement, the same answer as an explicit requirement with notarized set.
    EXPECT_EQ(assess(space.bundle(), store), SigningStatus::requirementNotMet);
    EXPECT_EQ(validateStatic(space.bundle(), requirement(appId, team, true), store).status,
              SigningStatus::requirementNotMet);

    notarize(space.bundle(), space.keys().stranger); // a notary the store does not know
    // A notarization by an unknown key counts as none: the signature stays valid, and the
    // assessment below still answers requirementNotMet, not invalidSignature.
    EXPECT_TRUE(validateStatic(space.bundle(), requirement(appId), store).valid());
    EXPECT_EQ(assess(space.bundle(), store), SigningStatus::requirementNotMet);

    // The earlier notarization by the stranger does not stand in the way of this one.
    notarize(space.bundle(), space.keys().notary);
    Validation notarized = validateStatic(space.bundle(), requirement(appId, team, true), store);
    ASSERT_TRUE(notarized.valid());
    EXPECT_TRUE(notarized.information.notarized);
    EXPECT_EQ(assess(space.bundle(), store), SigningStatus::valid);

    // Only bundles are assessed; a notarized program alone is not an application.
    notarize(space.helper(), space.keys().notary);
    EXPECT_TRUE(validateStatic(space.helper(), requirement(helperId, team, true), store).valid());
    EXPECT_EQ(assess(space.helper(), store), SigningStatus::codeNotFound);

    // A damaged notarization is a damaged signature, not a missing one.
    std::string main = readFile(space.bundle() / "Contents/MacOS/Main");
    // Counts back from the end: past the trailer's trailerSize bytes, one more step reaches the
    // last byte before it, in the notarization. With 1000 bytes and a trailer of 16 that would be
    // byte 983.
    flipByte(space.bundle() / "Contents/MacOS/Main", main.size() - format::trailerSize - 1);
    // Refused although this requirement does not ask for notarization.
    EXPECT_EQ(bundleStatus(), SigningStatus::invalidSignature);
    EXPECT_EQ(assess(space.bundle(), store), SigningStatus::invalidSignature);
}

} // namespace
} // namespace ostrel::codesigning::testing
