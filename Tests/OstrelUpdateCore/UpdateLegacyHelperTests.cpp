/*
 * Checks the replacement of an installed privileged helper by the copy from a new build, and the
 * way back. Preparing verifies the old and new helpers and stores copies of them and of the
 * launchd property list in a stage folder, with a journal of hashes, mode and group; replacing,
 * restoring and verifying then work from that stage and refuse if anything recorded has changed. A
 * fixture builds the whole layout in a temporary folder with a faked signature check, and the last
 * test uses real signatures. The remaining tests cover the file, folder and property list rules
 * that these operations rest on, and what is left on disk after a failure. Several cases depend on
 * the file system or on running as root and are skipped or left out otherwise.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdateLegacyHelper.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::TempFolder;
using testing::writeFile;
using Legacy = UpdateLegacyHelper;

// One name serves as the helper's file name, launchd label, Mach service and bundle identifier.
const std::string label(FanControlIdentity::legacyHelper);

// A file that cannot be opened gives an empty string, not an error, so a comparison with expected
// text still fails.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// lstat looks at a symbolic link itself and not at its target. The mask keeps the set-user-ID,
// set-group-ID and sticky bits, so an unexpected one makes a comparison fail.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A launchd property list in XML around `body`.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}
// Name and value go in as raw XML without escaping, which lets callers pass a value of any
// property list type.
std::string key(const std::string& name, const std::string& value) { return "<key>" + name + "</key>" + value; }
std::string labelEntry() { return key("Label", "<string>" + label + "</string>"); }
// The value can be replaced because the service must be registered with a Boolean true; a case
// passes false or a number to see it refused.
std::string machEntry(const std::string& value = "<true/>") {
    return key("MachServices", "<dict><key>" + label + "</key>" + value + "</dict>");
}
std::string argumentsEntry(const std::string& helper) {
    return key("ProgramArguments", "<array><string>" + helper + "</string></array>");
}

// A helper "executable" whose signature check the tests fake: it is valid for build N exactly when
// it reads "helper N".
std::string helperOfBuild(std::int64_t build) { return "helper " + std::to_string(build) + "\n"; }

// The installed helper, its property list, the two bundles' copies and a stage, all below a private
// folder owned by the running user, who stands in for root.
struct LegacyRoot {
    // Must stay the first member: the paths below are built from it, and members are initialized
    // in the order of their declaration.
    TempFolder root;
    // The third value lists the protected directories; the temporary folder takes the place that
    // /Library has in the system paths.
    Legacy::Paths paths{root / "PrivilegedHelperTools/" + label,
                        root / "LaunchDaemons/" + label + ".plist",
                        {root.path().string()}};
    std::string stage = root / "stage";
    std::string oldEmbedded = root / "old.app/helper";
    std::string newEmbedded = root / "new.app/helper";
    std::vector<std::pair<std::string, std::int64_t>> signatureChecks;

    // Sets up the state that a move from build 85 to 86 expects: the installed helper and the old
    // bundle's copy have the same bytes, and the property list names the installed path.
    LegacyRoot() {
        for (auto folder : {"PrivilegedHelperTools", "LaunchDaemons", "stage", "old.app", "new.app"})
            ::mkdir((root / folder).c_str(), 0755);
        writeFile(paths.helper, helperOfBuild(85), 0755);
        writeFile(paths.plist, plist(labelEntry() + machEntry() + argumentsEntry(paths.helper)), 0644);
        writeFile(oldEmbedded, helperOfBuild(85), 0755);
        writeFile(newEmbedded, helperOfBuild(86), 0755);
    }

    // The check captures this fixture, so the returned object must not outlive it. Owner and group
    // are those of the running process, which lets the tests work without root.
    Legacy helper() {
        return Legacy(paths, ::geteuid(), ::getegid(), [this](const std::string& path, std::int64_t build) {
            signatureChecks.emplace_back(path, build);
            if (contentOf(path) != helperOfBuild(build)) throw UpdateFailure("signature");
        });
    }

    // Returns the failure message, or an empty text on success. A new Legacy object is made for
    // each call, so anything a second call knows about the first comes from the stage folder.
    std::string prepare(std::int64_t oldBuild = 85, std::int64_t newBuild = 86) {
        return failureOf([&] { helper().prepare(stage, oldEmbedded, newEmbedded, oldBuild, newBuild); });
    }

    // A result of 0 from rfind with start 0 means that the name begins with the prefix. Such files
    // are the unfinished copies that a write must not leave behind.
    std::vector<std::string> temporaries(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind(".ostrel-legacy-", 0) == 0) names.push_back(entry.path());
        return names;
    }
};

TEST(UpdateLegacyHelper, SystemPathsAreTheFixedPlaces) {
    auto paths = Legacy::Paths::system();
    EXPECT_EQ(paths.helper, "/Library/PrivilegedHelperTools/com.morvatek.ostrel.fanhelper.legacy");
    EXPECT_EQ(paths.plist, "/Library/LaunchDaemons/com.morvatek.ostrel.fanhelper.legacy.plist");
    EXPECT_EQ(paths.protectedDirectories, std::vector<std::string>{"/Library"});
}

TEST(UpdateLegacyHelper, PropertyListMustBeTheSuitesRegistration) {
    LegacyRoot fixture;
    const auto& helper = fixture.paths.helper;
    const std::string base = labelEntry() + machEntry();
    // Two messages are told apart: one for a registration that is not this helper's, the other for
    // a correct registration whose launch settings have unexpected values.
    const std::string differs = Legacy::registrationDiffers, unsupported = Legacy::unsupportedBehavior;
    struct Case {
        const char* name;
        std::string body;
        std::string result;
    };
    // Label, Mach service and one way of naming the program are required; Program and
    // ProgramArguments may both appear if both name exactly this helper. The other keys are
    // optional but have fixed values, and an unknown key is refused even if harmless. Numbers
    // compare by value, so the real 10.0 passes for an exit time-out of 10, while the text "10"
    // does not.
    const std::vector<Case> cases{
        {"the three keys", base + argumentsEntry(helper), ""},
        {"all nine keys",
         base + argumentsEntry(helper) + key("Program", "<string>" + helper + "</string>") +
             key("ProcessType", "<string>Interactive</string>") + key("ExitTimeOut", "<integer>10</integer>") +
             key("ThrottleInterval", "<integer>3</integer>") + key("RunAtLoad", "<false/>") + key("KeepAlive", "<true/>"),
         ""},
        {"program alone", base + key("Program", "<string>" + helper + "</string>"), ""},
        {"an extra key", base + argumentsEntry(helper) + key("StandardErrorPath", "<string>/tmp/x</string>"), differs},
        {"no program", base, differs},
        {"another program", base + key("Program", "<string>/usr/bin/true</string>"), differs},
        {"a second argument",
         base + key("Program", "<string>" + helper + "</string>") +
             key("ProgramArguments", "<array><string>" + helper + "</string><string>-v</string></array>"),
         differs},
        {"another label", key("Label", "<string>other</string>") + machEntry() + argumentsEntry(helper), differs},
        {"no label", machEntry() + argumentsEntry(helper), differs},
        {"service as number", labelEntry() + machEntry("<integer>1</integer>") + argumentsEntry(helper), differs},
        {"service false", labelEntry() + machEntry("<false/>") + argumentsEntry(helper), differs},
        {"two services",
         labelEntry() + key("MachServices", "<dict><key>" + label + "</key><true/><key>other</key><true/></dict>") +
             argumentsEntry(helper),
         differs},
        {"keep alive as dictionary", base + argumentsEntry(helper) + key("KeepAlive", "<dict/>"), unsupported},
        {"run at load as string", base + argumentsEntry(helper) + key("RunAtLoad", "<string>YES</string>"), unsupported},
        {"background process", base + argumentsEntry(helper) + key("ProcessType", "<string>Background</string>"),
         unsupported},
        {"throttle 10", base + argumentsEntry(helper) + key("ThrottleInterval", "<integer>10</integer>"), unsupported},
        {"exit time-out 10.0", base + argumentsEntry(helper) + key("ExitTimeOut", "<real>10.0</real>"), ""},
        {"exit time-out as text", base + argumentsEntry(helper) + key("ExitTimeOut", "<string>10</string>"), unsupported},
    };
    // The bytes are passed in directly, so the fixture's own property list on disk plays no part
    // and one object serves for all cases.
    auto legacy = fixture.helper();
    for (const auto& c : cases) EXPECT_EQ(failureOf([&] { legacy.validatePlist(plist(c.body)); }), c.result) << c.name;

    // An array at the root is a readable property list but no registration. Bytes that cannot be
    // read as a property list raise std::invalid_argument instead, so a caller has to expect both
    // kinds of failure.
    EXPECT_EQ(failureOf([&] { legacy.validatePlist("<plist version=\"1.0\"><array/></plist>"); }), differs);
    for (const std::string& malformed : {std::string(), std::string("not a plist"), std::string("bplist00\xff", 9)})
        EXPECT_THROW(legacy.validatePlist(malformed), std::invalid_argument) << malformed;
}

TEST(UpdateLegacyHelper, PrepareRecordsTheJournalLastAndOnlyOnce) {
    // Build 75 is too old to start from, and 90 to 90 is no step forward. 76 to 77 is an allowed
    // transition, so it gets as far as the signature check, which fails because the installed file
    // reads "helper 85".
    for (const auto& [oldBuild, newBuild, result] :
         std::vector<std::tuple<int, int, std::string>>{{75, 90, Legacy::invalidTransition},
                                                        {90, 90, Legacy::invalidTransition},
                                                        {76, 77, "signature"}}) {
        LegacyRoot fixture;
        EXPECT_EQ(fixture.prepare(oldBuild, newBuild), result) << oldBuild << " " << newBuild;
        // A refused transition or signature leaves nothing in the stage, not even a first copy.
        EXPECT_TRUE(fs::is_empty(fixture.stage));
    }

    LegacyRoot fixture;
    std::vector<std::string> labels;
    auto manifest = fixture.helper().prepare(fixture.stage, fixture.oldEmbedded, fixture.newEmbedded, 85, 86,
                                             [&](const std::string& step) { labels.push_back(step); });
    // The order matters: with the journal written last, its presence means that the copies it
    // describes are already there. A stop before that point leaves no journal that could be
    // followed.
    EXPECT_EQ(labels, (std::vector<std::string>{"preimage", "incoming", "journal"}));
    // These digests belong to the exact bytes of helperOfBuild for 85 and 86, newline included;
    // changing that text means changing them too.
    EXPECT_EQ(manifest.oldHash, "05e7416305fa1174726ff5f1be2b4a6d91f3b5dc6ebe19d18646f0c2893feef8");
    EXPECT_EQ(manifest.newHash, "f58b1a3f0f033bf60cc8db158cfa559293eda622612bfbe8f223a4e1b716f919");
    EXPECT_EQ(manifest.plistHash.size(), 64u);
    // Mode and group are recorded because the stage copies do not carry them; restoring needs
    // both.
    EXPECT_EQ(manifest.oldMode, 0755);
    EXPECT_EQ(manifest.oldGroup, ::getegid());
    // All four are private to the owner, so the stored helpers are not executable although the
    // installed one has mode 0755.
    for (auto name :
         {"legacy-helper.json", "legacy-helper.previous", "legacy-helper.incoming", "legacy-launchd.previous"})
        EXPECT_EQ(modeOf(fixture.stage + "/" + name), 0600u) << name;
    EXPECT_EQ(contentOf(fixture.stage + "/legacy-helper.previous"), helperOfBuild(85));
    EXPECT_EQ(contentOf(fixture.stage + "/legacy-helper.incoming"), helperOfBuild(86));
    // Decoding the raw journal and loading it through the helper must give the same manifest; load
    // also checks the files beside it.
    EXPECT_EQ(Legacy::Manifest::decode(contentOf(fixture.stage + "/legacy-helper.json")), manifest);
    EXPECT_EQ(fixture.helper().load(fixture.stage), manifest);

    auto journal = contentOf(fixture.stage + "/legacy-helper.json");
    // A second run must not touch the first record, so the journal is compared byte for byte after
    // the refusal.
    EXPECT_EQ(fixture.prepare(), Legacy::alreadyRecorded);
    EXPECT_EQ(contentOf(fixture.stage + "/legacy-helper.json"), journal);

    // The installed helper must be the installed bundle's copy, and executable.
    LegacyRoot edited;
    // The added space breaks the faked signature. The installed helper is also passed as the
    // bundle's copy, so the two cannot differ and the signature is the sole reason for the
    // refusal.
    writeFile(edited.paths.helper, helperOfBuild(85) + " ", 0755);
    EXPECT_EQ(failureOf([&] { edited.helper().prepare(edited.stage, edited.paths.helper, edited.newEmbedded, 85, 86); }),
              "signature");
    // Now both copies have the same extra space and the signature check accepts everything: equal
    // bytes are enough for the comparison to pass.
    writeFile(edited.oldEmbedded, helperOfBuild(85) + " ", 0755);
    EXPECT_EQ(failureOf([&] {
                  Legacy(edited.paths, ::geteuid(), ::getegid(), [](auto&, auto) {
                  }).prepare(edited.stage, edited.oldEmbedded, edited.newEmbedded, 85, 86);
              }),
              "");
    LegacyRoot differing;
    // Here just the bundle's copy differs. With a check that accepts everything, the byte
    // comparison alone has to stop the operation, before anything is stored.
    writeFile(differing.oldEmbedded, helperOfBuild(85) + "x", 0755);
    EXPECT_EQ(failureOf([&] {
                  Legacy(differing.paths, ::geteuid(), ::getegid(), [](auto&, auto) {
                  }).prepare(differing.stage, differing.oldEmbedded, differing.newEmbedded, 85, 86);
              }),
              Legacy::differsFromApp);
    EXPECT_TRUE(fs::is_empty(differing.stage));
}

TEST(UpdateLegacyHelper, ReplaceAndRestoreReachTheirEndOnceAndAgain) {
    LegacyRoot fixture;
    ASSERT_EQ(fixture.prepare(), "");
    auto legacy = fixture.helper();

    // Nothing replaced yet: restoring writes nothing and passes.
    std::vector<std::string> labels;
    // The steps are reported only around an actual write, so an empty list shows that the file was
    // left alone.
    auto record = [&](const std::string& step) { labels.push_back(step); };
    legacy.restore(fixture.stage, record);
    EXPECT_TRUE(labels.empty());
    EXPECT_EQ(contentOf(fixture.paths.helper), helperOfBuild(85));

    legacy.replace(fixture.stage, record);
    EXPECT_EQ(labels, (std::vector<std::string>{"before-rename", "after-rename", "after-sync"}));
    EXPECT_EQ(contentOf(fixture.paths.helper), helperOfBuild(86));
    EXPECT_EQ(modeOf(fixture.paths.helper), 0755u);
    labels.clear();
    // The installed helper already is the new one, so a repeated call passes without writing. An
    // update that was interrupted after the rename can therefore simply run this again.
    legacy.replace(fixture.stage, record);
    EXPECT_TRUE(labels.empty());
    // True asks for the new helper and false for the old one. After the replacement the second
    // question must fail, or a wrong outcome could be confirmed.
    EXPECT_EQ(failureOf([&] { legacy.verify(fixture.stage, true); }), "");
    EXPECT_EQ(failureOf([&] { legacy.verify(fixture.stage, false); }), Legacy::decisionMismatch);

    // Restoring goes through the same three write steps as replacing and brings back the mode
    // along with the bytes.
    legacy.restore(fixture.stage, record);
    EXPECT_EQ(labels, (std::vector<std::string>{"before-rename", "after-rename", "after-sync"}));
    EXPECT_EQ(contentOf(fixture.paths.helper), helperOfBuild(85));
    EXPECT_EQ(modeOf(fixture.paths.helper), 0755u);
    EXPECT_EQ(failureOf([&] { legacy.verify(fixture.stage, false); }), "");
    EXPECT_TRUE(fixture.temporaries(fixture.root / "PrivilegedHelperTools").empty());
}

TEST(UpdateLegacyHelper, ChangesAfterPrepareStopEveryOperation) {
    struct Case {
        const char* name;
        std::function<void(LegacyRoot&)> change;
        // The expected messages of the three operations; an empty one means that the operation
        // passes.
        std::string load, replace, restore;
    };
    const std::string invalid = Legacy::invalidPreimage, changed = Legacy::launchServiceChanged;
    // A hand-edited helper still lets the stage load, because load judges the record and the
    // property list and not the installed helper; replace and restore refuse, as the file is
    // neither the old nor the new build. The other changes break the record itself, so all three
    // operations stop with the same message. One added blank in the property list is enough, since
    // its hash is compared.
    const std::vector<Case> cases{
        {"helper edited by hand", [](auto& f) { writeFile(f.paths.helper, "edited\n", 0755); }, "",
         Legacy::unknownReplace, Legacy::unknownRestore},
        {"property list one byte longer", [](auto& f) { writeFile(f.paths.plist, contentOf(f.paths.plist) + " ", 0644); },
         changed, changed, changed},
        {"preimage altered", [](auto& f) { writeFile(f.stage + "/legacy-helper.previous", helperOfBuild(84), 0600); },
         invalid, invalid, invalid},
        {"preimage group-writable", [](auto& f) { ::chmod((f.stage + "/legacy-helper.incoming").c_str(), 0620); },
         Legacy::unsafeFile, Legacy::unsafeFile, Legacy::unsafeFile},
        {"journal with another mode",
         [](auto& f) {
             auto journal = json::parse(contentOf(f.stage + "/legacy-helper.json"));
             // The journal stays valid JSON with the right types, so it decodes; the value 0775 is
             // what gets refused.
             journal["oldMode"] = 0775;
             writeFile(f.stage + "/legacy-helper.json", json::dump(journal), 0600);
         },
         invalid, invalid, invalid},
    };
    for (const auto& c : cases) {
        LegacyRoot fixture;
        ASSERT_EQ(fixture.prepare(), "");
        c.change(fixture);
        // Taken after the change, so that for the edited helper the comparison below expects the
        // edit to survive.
        auto before = contentOf(fixture.paths.helper);
        auto legacy = fixture.helper();
        EXPECT_EQ(failureOf([&] { legacy.load(fixture.stage); }), c.load) << c.name;
        EXPECT_EQ(failureOf([&] { legacy.replace(fixture.stage); }), c.replace) << c.name;
        EXPECT_EQ(failureOf([&] { legacy.restore(fixture.stage); }), c.restore) << c.name;
        EXPECT_EQ(contentOf(fixture.paths.helper), before) << c.name;
    }

    LegacyRoot fixture;
    ASSERT_EQ(fixture.prepare(), "");
    fs::remove(fixture.stage + "/legacy-helper.json");
    // A journal with members missing fails while decoding, with a different exception type from
    // the checks above.
    writeFile(fixture.stage + "/legacy-helper.json", R"({"oldHash":"a"})", 0600);
    EXPECT_THROW(fixture.helper().load(fixture.stage), json::JsonDecodeError);
}

TEST(UpdateLegacyHelper, JournalNeedsAllSevenMembersOfTheirTypes) {
    // 493 is 0755 in decimal, because JSON has no octal numbers. The group is the largest unsigned
    // 32-bit value, and must survive decoding without turning negative.
    const auto good = json::Json{{"oldHash", "a"}, {"newHash", "b"}, {"plistHash", "c"},       {"oldBuild", 85},
                                 {"newBuild", 86}, {"oldMode", 493}, {"oldGroup", 4294967295u}};
    EXPECT_EQ(Legacy::Manifest::decode(json::dump(good)).oldGroup, 4294967295u);
    // One above the 32-bit limit and -1 must be refused rather than wrapped: 4294967296 cut to 32
    // bits would become group 0. A fraction, a number as text and null are not converted either.
    for (const auto& change : std::vector<json::Json>{{{"oldGroup", 4294967296}},
                                                      {{"oldGroup", -1}},
                                                      {{"oldBuild", 85.5}},
                                                      {{"oldMode", "493"}},
                                                      {{"newHash", nullptr}},
                                                      {{"plistHash", 1}}}) {
        // Starts from the good journal each time, so one wrong member is the sole cause of the
        // error.
        auto journal = good;
        journal.update(change);
        EXPECT_THROW(Legacy::Manifest::decode(json::dump(journal)), json::JsonDecodeError) << change;
    }
    // Leaving a member out is a different case from setting it to null, and no default takes its
    // place.
    auto missing = good;
    missing.erase("oldGroup");
    EXPECT_THROW(Legacy::Manifest::decode(json::dump(missing)), json::JsonDecodeError);
    EXPECT_THROW(Legacy::Manifest::decode("[]"), json::JsonDecodeError);
}

TEST(UpdateLegacyHelper, CanonicalHelperRefusesForeignMetadata) {
    LegacyRoot fixture;
    auto legacy = fixture.helper();
    const auto& helper = fixture.paths.helper;
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), "");

    // The four modes add set-user-ID, add group write, take away access for others and take away
    // execution. Stricter modes are refused as well as looser ones.
    for (mode_t mode : {04755, 0775, 0750, 0644}) {
        ::chmod(helper.c_str(), mode);
        EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), Legacy::noncanonical) << std::oct << mode;
    }
    ::chmod(helper.c_str(), 0755);
    // The expected owner and then the expected group are shifted instead of the file's own, since
    // giving a file away needs root.
    EXPECT_EQ(failureOf([&] { Legacy(fixture.paths, ::geteuid() + 1, ::getegid()).canonicalHelper(); }),
              Legacy::noncanonical);
    EXPECT_EQ(failureOf([&] { Legacy(fixture.paths, ::geteuid(), ::getegid() + 1).canonicalHelper(); }),
              Legacy::noncanonical);

    ::link(helper.c_str(), (fixture.root / "second").c_str());
    // Mode, owner and bytes are unchanged, but the link count is now 2: the same file could be
    // altered through its second name.
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), Legacy::noncanonical);
    ::unlink((fixture.root / "second").c_str());

    fs::rename(helper, fixture.root / "real");
    fs::create_symlink(fixture.root / "real", helper);
    // The link leads to a perfectly valid helper, yet it is not followed and gives the same
    // message as a missing file.
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), Legacy::helperUnavailable);
    fs::remove(helper);
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), Legacy::helperUnavailable);
}

TEST(UpdateLegacyHelper, CanonicalHelperRefusesExtraAttributesAndACLEntries) {
    LegacyRoot fixture;
    auto legacy = fixture.helper();
    const auto& helper = fixture.paths.helper;

    // Not every file system stores user attributes; without them there is nothing to test, so the
    // case is skipped and not failed.
    if (::setxattr(helper.c_str(), "user.ostrel.quarantine", "0081", 4, 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), Legacy::additionalAttributes);
    ::removexattr(helper.c_str(), "user.ostrel.quarantine");
    // Removing the attribute makes the helper acceptable again, so the refusal came from it and
    // nothing else.
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), "");

    // An access ACL that grants one more user read access; its mask keeps the mode at 0755.
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    const std::uint32_t version = 2, none = 0xFFFFFFFF;
    // In order these are the owner, the one named user, the owning group, the mask and all others.
    // Entries that name nobody carry the all-ones identifier. Linux expects this order of tags and
    // refuses an ACL that has a named user but no mask.
    const Entry entries[] = {{0x01, 7, none}, {0x02, 4, 65534}, {0x04, 5, none}, {0x10, 5, none}, {0x20, 5, none}};
    // The version comes first as 4 bytes, followed by five entries of 8, so the attribute is 44
    // bytes long.
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    for (const auto& entry : entries) acl.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    if (::setxattr(helper.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs on this file system";
    // With an ACL the group bits of the mode show the mask, here read and execute. The mode
    // therefore looks ordinary, and a check of the mode alone would miss the added user.
    ASSERT_EQ(modeOf(helper), 0755u);
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), Legacy::extendedACL);
}

TEST(UpdateLegacyHelper, CanonicalHelperRefusesAnImmutableFileOrAnotherGroup) {
    // Giving a file to a foreign group and setting the immutable flag both need privileges.
    OSTREL_REQUIRE_ROOT();
    LegacyRoot fixture;
    auto legacy = fixture.helper();
    const auto& helper = fixture.paths.helper;

    // Owner and mode still fit; group 80 differs from the process's own group, which the fixture
    // expects.
    ASSERT_EQ(::chown(helper.c_str(), 0, 80), 0);
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), Legacy::noncanonical);
    ASSERT_EQ(::chown(helper.c_str(), 0, ::getegid()), 0);
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), "");

    // The descriptor stays open until the end because the flags are set and later put back through
    // it.
    int fd = ::open(helper.c_str(), O_RDONLY);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no file flags on this file system";
    }
    // Added to the existing flags, since the call replaces the whole set and would otherwise clear
    // the others.
    int immutable = flags | FS_IMMUTABLE_FL;
    // Reading flags can work where setting this one does not, for example in a container, so that
    // is a skip of its own.
    if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no immutable files on this file system";
    }
    EXPECT_EQ(failureOf([&] { legacy.canonicalHelper(); }), Legacy::noncanonical);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags); // so the folder can be removed
    ::close(fd);
}

TEST(UpdateLegacyHelper, ReadAndStorageRefuseUnsafeFilesAndFolders) {
    LegacyRoot fixture;
    auto legacy = fixture.helper();
    auto path = fixture.root / "file";
    writeFile(path, "bytes", 0644);
    // True asks for a protected file, which brings in the rules on owner and group write access;
    // the cases below show which rules hold without it.
    auto contents = legacy.read(path, true);
    EXPECT_EQ(contents.bytes, "bytes");
    EXPECT_EQ(contents.mode, 0644u);

    auto readFailure = [&](bool protect) { return failureOf([&] { legacy.read(path, protect); }); };
    // An empty file is refused even in the lenient form.
    writeFile(path, "", 0644);
    EXPECT_EQ(readFailure(false), Legacy::unsafeFile);
    // Group write access matters for a protected file and is tolerated otherwise.
    writeFile(path, "bytes", 0664);
    EXPECT_EQ(readFailure(true), Legacy::unsafeFile);
    EXPECT_EQ(readFailure(false), "");
    ::chmod(path.c_str(), 0644);
    ::link(path.c_str(), (fixture.root / "second").c_str());
    // A second hard link is refused in both forms, as the lenient one already fails.
    EXPECT_EQ(readFailure(false), Legacy::unsafeFile);
    ::unlink((fixture.root / "second").c_str());
    fs::rename(path, fixture.root / "real");
    fs::create_symlink(fixture.root / "real", path);
    // A symbolic link cannot be opened at all, hence another message than for a file that opens
    // but breaks a rule.
    EXPECT_EQ(readFailure(false), Legacy::fileUnavailable);
    fs::remove(path);
    ::mkfifo(path.c_str(), 0644);
    EXPECT_EQ(readFailure(false), Legacy::unsafeFile); // refused without waiting for a writer
    fs::remove(path);

    // Changing the owner needs root, so this part is left out for an ordinary user. A foreign
    // owner is accepted in the lenient form and refused for a protected file.
    if (::geteuid() == 0) {
        writeFile(path, "bytes", 0644);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(readFailure(false), "");
        EXPECT_EQ(readFailure(true), Legacy::unsafeFile);
    }

    EXPECT_EQ(failureOf([&] { legacy.storage(fixture.stage); }), "");
    ::chmod((fixture.root / "PrivilegedHelperTools").c_str(), 0775);
    // The stage itself is unchanged here: the folder of the installed helper is checked along with
    // it, because write access there would allow the helper to be swapped.
    EXPECT_EQ(failureOf([&] { legacy.storage(fixture.stage); }), Legacy::storageUnprotected);
    ::chmod((fixture.root / "PrivilegedHelperTools").c_str(), 0755);
    fs::rename(fixture.stage, fixture.root / "real-stage");
    fs::create_directory_symlink(fixture.root / "real-stage", fixture.stage);
    // The stage must be a real folder. A link to the very folder that passed before is refused,
    // with the same message as a missing one.
    EXPECT_EQ(failureOf([&] { legacy.storage(fixture.stage); }), Legacy::storageUnprotected);
    EXPECT_EQ(failureOf([&] { legacy.storage(fixture.root / "missing"); }), Legacy::storageUnprotected);
}

TEST(UpdateLegacyHelper, WriteIsAtomicAndLeavesNoTemporaryFile) {
    LegacyRoot fixture;
    auto legacy = fixture.helper();
    const auto& helper = fixture.paths.helper;
    auto folder = fixture.root / "PrivilegedHelperTools";
    // The inner function copies the step name, because it runs after throwAt has returned.
    auto throwAt = [](const std::string& at) {
        return [at](const std::string& step) {
            if (step == at) throw std::runtime_error(step);
        };
    };

    // Until the rename the new bytes exist only in a temporary file, so the installed helper keeps
    // its old content and the temporary file is removed on the way out.
    EXPECT_THROW(legacy.write("new", helper, 0755, throwAt("before-rename")), std::runtime_error);
    EXPECT_EQ(contentOf(helper), helperOfBuild(85));
    EXPECT_TRUE(fixture.temporaries(folder).empty());

    // After the rename the new content is in place although the call throws. An exception
    // therefore does not prove that nothing changed, and the caller has to look at the file before
    // deciding what to do.
    EXPECT_THROW(legacy.write("new", helper, 0755, throwAt("after-rename")), std::runtime_error);
    EXPECT_EQ(contentOf(helper), "new");
    EXPECT_TRUE(fixture.temporaries(folder).empty());

    // Without a callback the write simply runs through. The owner and group checked below are
    // those the Legacy object was made with.
    legacy.write("newer", helper, 04755);
    EXPECT_EQ(contentOf(helper), "newer");
    struct stat info {};
    ::lstat(helper.c_str(), &info);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_gid, ::getegid());

    ::chmod(folder.c_str(), 0777);
    // A folder that others can write to is refused before any content is placed in it.
    EXPECT_EQ(failureOf([&] { legacy.write("x", helper, 0755); }), Legacy::storageUnprotected);
    ::chmod(folder.c_str(), 0755);
    // Root ignores folder permissions and may assign any group, so neither failure could be
    // provoked there.
    if (::geteuid() != 0) {
        ::chmod(folder.c_str(), 0555);
        // Mode 0555 forbids new files in the folder, so creating the temporary file already fails.
        EXPECT_EQ(failureOf([&] { legacy.write("x", helper, 0755); }), Legacy::prepareFailed);
        ::chmod(folder.c_str(), 0755);
        // The temporary file can be created here, but an ordinary user cannot give it to group 0.
        // It must be gone again after this later failure, which the next line checks.
        EXPECT_EQ(failureOf([&] { Legacy(fixture.paths, ::geteuid(), 0).write("x", helper, 0755); }),
                  Legacy::protectFailed);
        EXPECT_TRUE(fixture.temporaries(folder).empty());
    }
}

TEST(UpdateLegacyHelper, SignatureCarriesTheBuildAndTheClientRequirement) {
    namespace cs = codesigning;
    TempFolder folder;
    // A store in the temporary folder, holding a freshly generated key, keeps the test independent
    // of the machine's own signing setup.
    cs::TrustStore store(folder / "trust");
    fs::create_directory(store.folder());
    auto maker = cs::SigningKey::generate();
    cs::trustMaker(store.folder(), FanControlIdentity::team, maker);

    // Version and client requirement are the two values the cases vary; the bundle identifier
    // stays the helper's own.
    auto info = [](const std::string& version, const std::string& client) {
        return plist(key("CFBundleIdentifier", "<string>" + label + "</string>") +
                     key("CFBundleVersion", "<string>" + version + "</string>") +
                     key("SMAuthorizedClients", "<array><string>" + client + "</string></array>"));
    };
    // The property list is handed to the signing step, not written beside the program, so it
    // belongs to what the signature covers. An empty text stands for a program without one.
    auto signedHelper = [&](const std::string& name, const std::string& identifier, const std::string& infoPlist) {
        auto path = folder / name;
        writeFile(path, "#!/bin/sh\n", 0755);
        cs::signProgram(path, identifier, FanControlIdentity::team, infoPlist, maker);
        return path;
    };
    auto check = [&](const std::string& path, std::int64_t build) {
        return failureOf([&] { Legacy::verifySignature(path, build, store); });
    };

    auto good = signedHelper("good", label, info("85", FanControlIdentity::clientRequirement()));
    EXPECT_EQ(check(good, 85), "");
    // The very file that passed for build 85 fails for 86: a valid signature is not enough if the
    // signed version is another build.
    EXPECT_EQ(check(good, 86), Legacy::invalidIdentity);
    // The client entry has to be exactly the expected requirement; the looser "anchor apple" is
    // refused, as it would admit other programs as clients.
    EXPECT_EQ(check(signedHelper("no-client", label, info("85", "anchor apple")), 85), Legacy::invalidIdentity);
    EXPECT_EQ(check(signedHelper("no-info", label, ""), 85), Legacy::invalidIdentity);
    // The property list is right here, but the program is signed under another identifier. That is
    // reported as a failed signature and not as a wrong identity, so the two messages tell which
    // stage refused the file.
    EXPECT_EQ(check(signedHelper("other", "com.example.other", info("85", FanControlIdentity::clientRequirement())), 85),
              UpdateSignature::signatureFailed);
}

} // namespace
} // namespace ostrel
