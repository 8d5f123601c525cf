/*
 * Checks the settings store: values written through one FileDefaults object must be there for a
 * later one on the same domain and folder, and typed reads must convert predictably. Much of the
 * work is on failure, where damaged files are set aside, unreadable ones left alone, and refused
 * values or failed writes reported by synchronize(). A typical test writes in an inner block, or
 * prepares a bad file by hand, and then opens a fresh object so that the result comes from disk
 * and not from memory.
 */
#include "Platform/Defaults/Defaults.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

class FileDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-defaults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // Only named here, not created: FileDefaults has to make the folder when it first writes.
        folder = root / "config";
    }
    void TearDown() override { fs::remove_all(root); }

    std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void writeFile(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    fs::path root;
    fs::path folder;
};

TEST_F(FileDefaultsTest, EveryTypeSurvivesAFreshRead) {
    // Holds a zero, bytes above 0x7F and a brace, which would not survive being handled as plain
    // text.
    const DefaultsData bytes{0, 1, 2, 0xFF, '{', 0x80, 7};
    {
        // The block ends this object's life before the file is opened again.
        FileDefaults defaults("com.morvatek.ostrel", folder);
        EXPECT_FALSE(defaults.object("missing"));
        defaults.set("flag", true);
        defaults.set("count", std::int64_t{-42});
        defaults.set("interval", 2.6);
        defaults.set("name", std::string("Ostrel · тест"));
        defaults.set("document", bytes);
        // Lengths 0, 1 and 2 are the three cases of base64 padding: none, two = signs and one. In
        // standard base64 the byte AB is qw== and the bytes AB CD are q80=.
        defaults.set("empty", DefaultsData{});
        defaults.set("one", DefaultsData{0xAB});
        defaults.set("two", DefaultsData{0xAB, 0xCD});
        defaults.set("interval", 3.5); // replaces
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(defaults.path(), folder / "com.morvatek.ostrel.json");
    }
    FileDefaults reread("com.morvatek.ostrel", folder);
    EXPECT_EQ(reread.object("flag"), DefaultsValue(true));
    EXPECT_EQ(reread.object("count"), DefaultsValue(std::int64_t{-42}));
    EXPECT_EQ(reread.object("interval"), DefaultsValue(3.5));
    EXPECT_EQ(reread.object("name"), DefaultsValue(std::string("Ostrel · тест")));
    EXPECT_EQ(reread.data("document"), bytes);
    EXPECT_EQ(reread.data("empty"), DefaultsData{});
    EXPECT_EQ(reread.data("one"), DefaultsData{0xAB});
    EXPECT_EQ(reread.data("two"), (DefaultsData{0xAB, 0xCD}));

    // The write left only the file itself: no temporary siblings.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
    struct stat info {};
    ASSERT_EQ(stat(reread.path().c_str(), &info), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileDefaultsTest, TypedReadsFollowThePlatformRules) {
    // Typed reads convert where they can and otherwise fall back to 0 or false: the text "4.5"
    // reads as 4.5, "fast" as 0, and true as 1. No file is involved, so the rules are tested apart
    // from storage.
    MemoryDefaults defaults;
    defaults.set("real", 2.5);
    defaults.set("integer", std::int64_t{3});
    defaults.set("numericText", std::string("4.5"));
    defaults.set("text", std::string("fast"));
    defaults.set("yes", std::string("YES"));
    defaults.set("true", true);
    defaults.set("data", DefaultsData{1});
    EXPECT_EQ(defaults.doubleValue("real"), 2.5);
    EXPECT_EQ(defaults.doubleValue("integer"), 3);
    EXPECT_EQ(defaults.doubleValue("numericText"), 4.5);
    EXPECT_EQ(defaults.doubleValue("text"), 0);
    EXPECT_EQ(defaults.doubleValue("data"), 0);
    EXPECT_EQ(defaults.doubleValue("missing"), 0);
    EXPECT_EQ(defaults.doubleValue("true"), 1);
    EXPECT_TRUE(defaults.boolValue("yes"));
    EXPECT_TRUE(defaults.boolValue("integer"));
    EXPECT_FALSE(defaults.boolValue("text"));
    EXPECT_FALSE(defaults.boolValue("missing"));
    // data() does not convert: a value of another type reads as absent.
    EXPECT_EQ(defaults.data("real"), std::nullopt);
}

TEST_F(FileDefaultsTest, DamagedFileIsKeptAsideBeforeTheFirstWrite) {
    const fs::path file = folder / "com.morvatek.ostrel.json";
    // In order: JSON cut off in the middle, a list where an object belongs, a number given as a
    // bool, data that is not base64, and one key with two types. The last contains a readable
    // true, yet flag must come back absent, so a damaged file is not used in part.
    const std::string damagedFiles[] = {
        "{\"flag\": {\"bool\": tru",
        "[1, 2]",
        "{\"flag\": {\"bool\": 1}}",
        "{\"blob\": {\"data\": \"not base64!\"}}",
        "{\"flag\": {\"bool\": true, \"real\": 1}}",
    };
    for (const auto& text : damagedFiles) {
        // Clears the .damaged file of the previous round, so this round's copy gets the plain name
        // again.
        fs::remove_all(folder);
        writeFile(file, text);
        FileDefaults defaults("com.morvatek.ostrel", folder);
        EXPECT_FALSE(defaults.object("flag")) << text;
        EXPECT_EQ(readFile(file), text); // reading alone changes nothing
        // No synchronize() follows: the write itself must set the old content aside and put the
        // new file on disk, where the fresh object below finds it.
        defaults.set("flag", false);
        // += extends the file name, where / would add a path component. It works on a temporary
        // copy, so file keeps its value for the next round.
        EXPECT_EQ(readFile(fs::path(file) += ".damaged"), text);
        EXPECT_EQ(FileDefaults("com.morvatek.ostrel", folder).object("flag"), DefaultsValue(false));
    }
}

TEST_F(FileDefaultsTest, EveryDamagedFileKeepsANameOfItsOwnAndIsReported) {
    const fs::path file = folder / "domain.json";
    for (const char* text : {"first damage", "second damage", "third damage"}) {
        // Overwrites the good file left by the previous round's set(), so new damage meets the
        // copies already kept.
        writeFile(file, text);
        FileDefaults defaults("domain", folder);
        ASSERT_TRUE(defaults.loadFailure()) << text;
        EXPECT_NE(defaults.loadFailure()->find("damaged"), std::string::npos);
        defaults.set("flag", true);
    }
    // The first kept copy has the plain suffix; later ones count from 2, so no earlier copy is
    // overwritten.
    EXPECT_EQ(readFile(folder / "domain.json.damaged"), "first damage");
    EXPECT_EQ(readFile(folder / "domain.json.damaged-2"), "second damage");
    EXPECT_EQ(readFile(folder / "domain.json.damaged-3"), "third damage");
    EXPECT_FALSE(FileDefaults("domain", folder).loadFailure());
}

TEST_F(FileDefaultsTest, ValuesJSONCannotHoldReadBackOrAreRefusedAlone) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    {
        FileDefaults defaults("domain", folder);
        defaults.set("kept", std::int64_t{7});
        defaults.set("up", inf);
        defaults.set("down", -inf);
        defaults.set("none", std::numeric_limits<double>::quiet_NaN());
        defaults.set("name", std::string("valid"));
        // The bytes FF and FE cannot occur in UTF-8. The keys set before and after this one show
        // that a refused value does not stop the others from being saved.
        defaults.set("name", std::string("\xFF\xFE not UTF-8"));
        defaults.set("later", true);
        EXPECT_EQ(defaults.object("name"), DefaultsValue(std::string("valid"))); // refused, not replaced
        EXPECT_FALSE(defaults.synchronize());
        EXPECT_TRUE(defaults.synchronize()); // the refusal is reported once
    }
    FileDefaults reread("domain", folder);
    EXPECT_FALSE(reread.loadFailure());
    EXPECT_EQ(reread.object("kept"), DefaultsValue(std::int64_t{7}));
    EXPECT_EQ(reread.object("up"), DefaultsValue(inf));
    EXPECT_EQ(reread.object("down"), DefaultsValue(-inf));
    // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
    EXPECT_TRUE(std::isnan(reread.doubleValue("none")));
    EXPECT_EQ(reread.object("name"), DefaultsValue(std::string("valid")));
    EXPECT_EQ(reread.object("later"), DefaultsValue(true));
}

TEST_F(FileDefaultsTest, AFileThatCannotBeReadIsNeverReplaced) {
    // Something at the file's place that opens but cannot be read (as root, permissions do not stop
    // an open; a folder does).
    fs::create_directories(folder / "domain.json" / "inside");
    FileDefaults defaults("domain", folder);
    ASSERT_TRUE(defaults.loadFailure());
    defaults.set("flag", true);
    EXPECT_FALSE(defaults.synchronize());
    // The inner folder is the witness: it would be gone if a write had replaced what stands at the
    // file's place.
    EXPECT_TRUE(fs::exists(folder / "domain.json" / "inside"));

    // Root can read a file that has no permission bits, so this part works only for other users.
    if (::geteuid() != 0) {
        writeFile(folder / "private.json", "{\"flag\": {\"bool\": true}}");
        fs::permissions(folder / "private.json", fs::perms::none);
        FileDefaults locked("private", folder);
        ASSERT_TRUE(locked.loadFailure());
        // Sets a different key from the one in the file, so a replaced file would not match the
        // original text.
        locked.set("other", false);
        EXPECT_FALSE(locked.synchronize());
        // Read permission comes back only after the failed write, so that the test itself can
        // compare the content.
        fs::permissions(folder / "private.json", fs::perms::owner_read);
        EXPECT_EQ(readFile(folder / "private.json"), "{\"flag\": {\"bool\": true}}");
    }
}

TEST_F(FileDefaultsTest, TwoObjectsOnOneDomainKeepEachOthersKeys) {
    {
        FileDefaults first("domain", folder);
        // Opened before a is set, so it has to pick that value up later for the check at the end
        // of the block.
        FileDefaults second("domain", folder);
        first.set("a", true);
        second.set("b", true);
        // first was opened before b existed. Writing out only what it had loaded would drop b from
        // the file.
        first.set("c", true);
        EXPECT_EQ(second.object("a"), DefaultsValue(true));
    }
    FileDefaults reread("domain", folder);
    for (const char* key : {"a", "b", "c"}) EXPECT_EQ(reread.object(key), DefaultsValue(true)) << key;
}

TEST_F(FileDefaultsTest, FailedWritesAreRetriedBySynchronize) {
    // A regular file in the middle of the path makes the folder impossible to create, for root as
    // well.
    writeFile(root / "blocker", "a file where the folder should be");
    FileDefaults defaults("domain", root / "blocker" / "config");
    defaults.set("key", true);
    EXPECT_TRUE(defaults.object("key")); // kept in memory
    EXPECT_FALSE(defaults.synchronize());

    FileDefaults clean("domain", folder);
    EXPECT_TRUE(clean.synchronize()); // nothing to write
    // With nothing set, synchronize() succeeds without creating a file.
    EXPECT_FALSE(fs::exists(folder / "domain.json"));
}

TEST_F(FileDefaultsTest, DomainMustBeAPlainFileName) {
    // The domain becomes a file name by adding .json, so a separator could lead out of the folder:
    // ../escape would name escape.json beside it.
    for (const char* domain : {"", ".", "..", "../escape", "a/b"})
        EXPECT_THROW(FileDefaults(domain, folder), std::invalid_argument) << domain;
}

TEST_F(FileDefaultsTest, ConfigurationFolderComesFromTheEnvironment) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied into strings because setenv may invalidate what getenv returned. Later the pointers
    // only tell whether a variable was set at all.
    std::string config = savedConfig ? savedConfig : "", home = savedHome ? savedHome : "";

    setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(FileDefaults::userConfigurationFolder(), fs::path("/somewhere/config"));
    setenv("XDG_CONFIG_HOME", "relative/config", 1); // not absolute: ignored
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(FileDefaults::userConfigurationFolder(), fs::path("/home/someone/.config"));

    // The environment belongs to the whole process, so it is put back for later tests. A variable
    // that was not set is removed, since set but empty is a different state.
    savedConfig ? setenv("XDG_CONFIG_HOME", config.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

} // namespace
} // namespace ostrel::platform
