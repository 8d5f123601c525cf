/*
 * Checks how start at login is kept as desktop entries in an autostart folder. The fixture builds
 * a small bundle and points both the bundle and the autostart folder into one temporary folder, so
 * tests work on their own files. The entry file is the state shared by both sides: a test changes
 * it through LoginItems and reads the file, or writes the file and asks LoginItems for the status.
 */
#include "Platform/ServiceManagement/LoginItems.hpp"
#include "Tests/OstrelUpdateCore/TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace ostrel;
using namespace ostrel::platform;
using ostrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view appIdentifier = "com.morvatek.kaltro.development";
constexpr std::string_view helperIdentifier = "com.morvatek.ostrel.loginhelper";

// A missing file reads as an empty string, so a check on its content fails instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The temporary stream is closed at the end of its statement, so
// the text is on file before the mode is set.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

struct LoginItemsTest : ::testing::Test {
    // With the program in place the status starts as notRegistered; without it, it would be
    // notFound.
    void SetUp() override {
        writeFile(bundle / "Contents/MacOS/Kaltro", "#!/bin/sh\n", fs::perms::owner_all);
    }
    void addHelper() {
        writeFile(bundle / "Contents/Library/LoginItems/OstrelLogin.app/Contents/MacOS/OstrelLoginHelper",
                  "#!/bin/sh\n", fs::perms::owner_all);
    }

    // Members are initialised in the order they are declared: the paths need the folder, and the
    // items need the paths.
    TempFolder folder;
    // A space in the path, as in a user's "My Apps".
    fs::path bundle = folder.path() / "My Apps/Ostrel.app";
    fs::path autostart = folder.path() / "config/autostart";
    LoginItems items{bundle.string(), std::string(appIdentifier), "Kaltro", autostart};
    fs::path entry = autostart / "com.morvatek.kaltro.development.desktop";
};

} // namespace

TEST_F(LoginItemsTest, RegisteringWritesAnEntryThatOpensTheBundle) {
    EXPECT_EQ(items.mainAppStatus(), SMAppServiceStatus::notRegistered);
    items.registerMainApp();
    EXPECT_EQ(items.mainAppStatus(), SMAppServiceStatus::enabled);
    const std::string text = readFile(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    // The leading newline ties Exec to the start of a line. The bundle path contains a space, so
    // the quotes matter.
    EXPECT_NE(text.find("\nExec=\"/usr/libexec/ostrel/open\" \"" + bundle.string() + "\"\n"), std::string::npos) << text;

    items.unregisterMainApp();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(items.mainAppStatus(), SMAppServiceStatus::notRegistered);
    EXPECT_NO_THROW(items.unregisterMainApp()) << "nothing to remove is no failure";
}

TEST_F(LoginItemsTest, EntriesFoundAtTheNameAreJudgedByTheirContent) {
    struct Case {
        std::string name;
        std::string text;
        SMAppServiceStatus status;
        // Whether registering rewrites the file. An entry that was switched off stays byte for
        // byte, so registering does not undo the user's choice.
        bool registeringReplaces;
    };
    // Built from mainAppCommand, so these entries match what LoginItems itself would write for
    // this bundle.
    const std::string ours = "Exec=" + items.mainAppCommand() + "\n";
    const std::vector<Case> cases{
        {"hidden by the user", "[Desktop Entry]\nType=Application\n" + ours + "Hidden=true\n",
         SMAppServiceStatus::requiresApproval, false},
        {"switched off in GNOME", "[Desktop Entry]\n" + ours + "X-GNOME-Autostart-enabled=false\n",
         SMAppServiceStatus::requiresApproval, false},
        {"ours, with comments and other groups", "# kept\n[Desktop Entry]\n" + ours + "\n[Desktop Action x]\nExec=y\n",
         SMAppServiceStatus::enabled, false},
        {"opening something else", "[Desktop Entry]\nExec=/usr/bin/true\n", SMAppServiceStatus::notRegistered, true},
        {"not a desktop entry", "Exec=whatever\n", SMAppServiceStatus::notRegistered, true},
        {"a broken line", "[Desktop Entry]\n" + ours + "garbage\n", SMAppServiceStatus::notRegistered, true},
    };
    for (const auto& c : cases) {
        writeFile(entry, c.text);
        EXPECT_EQ(items.mainAppStatus(), c.status) << c.name;
        items.registerMainApp();
        EXPECT_EQ(readFile(entry) != c.text, c.registeringReplaces) << c.name;
        if (c.registeringReplaces) {
            EXPECT_EQ(items.mainAppStatus(), SMAppServiceStatus::enabled) << c.name;
        }
    }

    writeFile(entry, "not a desktop entry\n");
    items.unregisterMainApp();
    EXPECT_TRUE(fs::exists(entry)) << "an entry that cannot be read is replaced only by switching start at login on";
}

TEST_F(LoginItemsTest, AMissingProgramIsNotFound) {
    fs::remove(bundle / "Contents/MacOS/Kaltro");
    EXPECT_EQ(items.mainAppStatus(), SMAppServiceStatus::notFound);
    // Caught by hand because the error code is checked as well as the type.
    try {
        items.registerMainApp();
        FAIL() << "registered a bundle without its program";
    } catch (const ServiceManagementError& error) {
        EXPECT_EQ(error.code(), LoginItems::bundleMissing);
    }
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(LoginItemsTest, ExecArgumentsAreQuotedAsDesktopEntriesRequire) {
    struct Case {
        std::string bundle;
        std::string exec;
    };
    // Two layers of escaping add up. Quoting turns a double quote into \" and a backslash into \\;
    // the entry's string rules then double each backslash, giving \\" and \\\\. A percent sign is
    // doubled because a single one starts a field code.
    const std::vector<Case> cases{
        {"/Applications/Ostrel.app", R"("/usr/libexec/ostrel/open" "/Applications/Ostrel.app")"},
        {"/a b/O\"s$t`r\\el.app", R"("/usr/libexec/ostrel/open" "/a b/O\\"s\\$t\\`r\\\\el.app")"},
        {"/100%/Ostrel.app", R"("/usr/libexec/ostrel/open" "/100%%/Ostrel.app")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginItems(c.bundle, "x", "Kaltro", autostart).mainAppCommand(), c.exec) << c.bundle;
}

TEST_F(LoginItemsTest, HelperItemNeedsTheHelperAndAWritableFolder) {
    const fs::path helperEntry = autostart / "com.morvatek.ostrel.loginhelper.desktop";
    EXPECT_FALSE(items.SMLoginItemSetEnabled(helperIdentifier, true)) << "no helper in the bundle";
    addHelper();
    // The helper is in the bundle by now, so it is the identifier that is refused.
    EXPECT_FALSE(items.SMLoginItemSetEnabled("com.example.other", true));
    ASSERT_TRUE(items.SMLoginItemSetEnabled(helperIdentifier, true));
    // The helper's entry runs its program directly, without the open command that the main app's
    // entry has.
    const std::string program = (bundle / "Contents/Library/LoginItems/OstrelLogin.app/Contents/MacOS/OstrelLoginHelper").string();
    EXPECT_NE(readFile(helperEntry).find("\nExec=\"" + program + "\"\n"), std::string::npos);
    EXPECT_TRUE(items.SMLoginItemSetEnabled(helperIdentifier, false));
    EXPECT_FALSE(fs::exists(helperEntry));

    // With a plain file at the folder's path no entry can be created below it, and the call
    // reports that as false.
    fs::remove_all(autostart);
    writeFile(autostart, "a file where the folder should be");
    EXPECT_FALSE(items.SMLoginItemSetEnabled(helperIdentifier, true));
}
