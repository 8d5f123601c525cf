/*
 * Checks which leftover folders under an update root are deleted, and when a pass must not begin.
 * The fixture dates its entries with a fixed time and gives the janitor a clock one day later, so
 * ages do not depend on the real date. A pass returns either a reason for staying away or the
 * names it removed. The status, transfer and active-stage records are plain files in the same
 * root, and the tests rewrite them between passes.
 */
#include <chrono>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "OstrelUpdateCore/UpdateStorageJanitor.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using std::chrono::system_clock;
using testing::TempFolder;
using testing::writeFile;

constexpr const char* uuidA = "0F6C2B7E-1D2A-4C3B-9A8E-5F4D3C2B1A00";
constexpr const char* uuidB = "1F6C2B7E-1D2A-4C3B-9A8E-5F4D3C2B1A01";
// Lower case where the other two are upper, so both spellings have to be recognized. The first
// digits 0, 1 and 2 give the three a known sort order.
constexpr const char* uuidC = "2f6c2b7e-1d2a-4c3b-9a8e-5f4d3c2b1a02";
constexpr double day = 86400;

class Janitor : public ::testing::Test {
protected:
    // Every entry made here is dated `made`; `now` is one day later.
    const system_clock::time_point made = system_clock::time_point(std::chrono::seconds(1'800'000'000));
    const system_clock::time_point now = made + std::chrono::seconds(86400);

    // create_directory accepts a folder that already exists, so a test may call this again for the
    // same name to replace the state and reset the date.
    std::filesystem::path entry(const std::string& name, const std::optional<std::string>& state = std::nullopt) {
        auto path = root_.path() / name;
        std::filesystem::create_directory(path);
        if (state) writeFile((path / "state").string(), *state);
        // Dated last, because creating the state file changes the folder's own modification time.
        date(path, made);
        return path;
    }
    void date(const std::filesystem::path& path, system_clock::time_point when) {
        auto since = when.time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        timespec times[2];
        // Sets access and modification time alike. The remainder below a second is counted in the
        // clock's own ticks, which are nanoseconds in libstdc++, the unit timespec needs; the
        // dates used here are whole seconds, so it is zero.
        times[0] = times[1] = {seconds.count(), static_cast<long>((since - seconds).count())};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    UpdateStorageJanitor::Result clean(bool updaterRunning = false,
                                       const UpdateStorageJanitor::Remove& remove = UpdateStorageJanitor::removeEntry) {
        return UpdateStorageJanitor::clean(root_.path(), now, day, updaterRunning, remove);
    }
    std::string at(const std::string& name) { return (root_.path() / name).string(); }
    // symlink_status does not follow links, so a dangling link counts as existing here.
    bool exists(const std::string& name) {
        return std::filesystem::exists(std::filesystem::symlink_status(root_.path() / name));
    }

    TempFolder root_;
};

TEST_F(Janitor, StaysAwayWhileAnInstallationMayNeedTheRoot) {
    // An engine old enough to be removed, so its survival shows that the skipped passes deleted
    // nothing.
    entry(std::string("engine-") + uuidA);
    using R = UpdateStorageJanitor::Result;
    EXPECT_EQ(clean(true), (R{{}, "updater running"}));
    writeFile(at("status.json"), R"({"updating":true})");
    EXPECT_EQ(clean(), (R{{}, "update in progress"}));
    // The transfer record counts by being there, even when empty. The status still says updating
    // at this point, so the next two checks fix the order of reasons: a running updater, then the
    // transfer, then the status.
    writeFile(at("max-transfer.json"), "");
    EXPECT_EQ(clean(true), (R{{}, "updater running"}));
    EXPECT_EQ(clean(), (R{{}, "hot transfer"}));
    EXPECT_TRUE(exists(std::string("engine-") + uuidA));

    // A dangling link is no record.
    std::filesystem::remove(at("max-transfer.json"));
    std::filesystem::create_symlink(at("nowhere"), at("max-transfer.json"));
    // This file still says updating and would stop the pass on its own.
    std::filesystem::remove(at("status.json"));
    auto result = clean();
    EXPECT_EQ(result, (R{{std::string("engine-") + uuidA}, std::nullopt}));

    // A root that cannot be read is a reason to skip, not an exception.
    EXPECT_EQ(UpdateStorageJanitor::clean(root_.path() / "missing", now, day, false), (R{{}, "unreadable"}));
}

TEST_F(Janitor, StatusThatDoesNotSayUpdatingDoesNotStopThePass) {
    // Only the JSON boolean true stops a pass. The string "true", the number 1, an array and text
    // that does not parse all let it go on.
    for (const char* status :
         {R"({"updating":false})", R"({})", R"({"updating":"true"})", R"({"updating":1})", "not json", R"([true])"}) {
        // Made anew in each round, because the pass of the round before removed it.
        entry(std::string("engine-") + uuidA);
        writeFile(at("status.json"), status);
        EXPECT_EQ(clean().removed, std::vector<std::string>{std::string("engine-") + uuidA}) << status;
    }
}

TEST_F(Janitor, RemovesOldEnginesAndFinishedStagesInNameOrder) {
    // Created out of name order, so the sorted result cannot come from the order of creation.
    // White space around a state word is ignored: "  cancelled \n" counts as cancelled.
    entry(std::string("transaction-") + uuidB, "rolled-back");
    entry(std::string("transaction-") + uuidA, "committed\n");
    entry(std::string("engine-") + uuidC);
    entry(std::string("transaction-") + uuidC, "  cancelled \n");
    // As old as the rest, but its name has neither form that the janitor removes.
    entry(".hidden");
    auto result = clean();
    EXPECT_EQ(result.removed,
              (std::vector<std::string>{std::string("engine-") + uuidC, std::string("transaction-") + uuidA,
                                        std::string("transaction-") + uuidB, std::string("transaction-") + uuidC}));
    EXPECT_FALSE(result.skippedReason);
    EXPECT_TRUE(exists(".hidden"));
}

TEST_F(Janitor, KeepsWhatIsYoungUnfinishedMisnamedLinkedOrActive) {
    // Names must match in full: one character after the UUID, no UUID at all or a capital E keeps
    // the folder. A state word in the wrong case, or no state file, counts as unfinished.
    const std::vector<std::pair<std::string, std::optional<std::string>>> kept{
        {std::string("engine-") + uuidA + "x", std::nullopt}, {"engine-update", std::nullopt},
        {std::string("Engine-") + uuidA, std::nullopt},       {std::string("transaction-") + uuidB, "Committed"},
        {std::string("transaction-") + uuidC, std::nullopt}, // no state file
    };
    for (const auto& [name, state] : kept) entry(name, state);
    // The last entry is a byte that is not valid UTF-8; it has to count as unfinished and not
    // raise an error.
    for (const char* state : {"prepared", "applying", "restoring", "restoring-hot-max", "unknown", "\xFF"}) {
        auto path = entry(std::string("transaction-") + uuidA, state);
        EXPECT_TRUE(clean().removed.empty()) << state;
    }
    // One second younger than a day stays; exactly a day old goes.
    auto young = entry(std::string("engine-") + uuidB);
    // The clock is 86400 s after "made", so this date gives an age of 86399 s against a limit of
    // 86400.
    date(young, made + std::chrono::seconds(1));
    EXPECT_TRUE(clean().removed.empty());
    date(young, made);
    EXPECT_EQ(clean().removed, std::vector<std::string>{std::string("engine-") + uuidB});

    // The name is that of a proper engine, but the entry is a link: neither it nor the folder it
    // points to may be removed.
    std::filesystem::create_symlink(root_.path() / kept[0].first, root_.path() / (std::string("engine-") + uuidC));
    EXPECT_TRUE(clean().removed.empty());
    for (const auto& [name, state] : kept) EXPECT_TRUE(exists(name)) << name;
}

TEST_F(Janitor, TheActiveStageStaysUntilAnotherIsActive) {
    auto stage = entry(std::string("transaction-") + uuidA, "committed");
    // The trailing slash makes the stored path differ from the entry's path as text, so the two
    // must be normalized before they are compared.
    writeFile(at("active.json"), R"({"stage":")" + stage.string() + R"(/"})");
    EXPECT_TRUE(clean().removed.empty());
    // There is no folder x, so the ".." has to be resolved within the path's text and not on disk.
    writeFile(at("active.json"), R"({"stage":")" + (root_.path() / "x/..").string() + "/transaction-" + uuidA + R"("})");
    EXPECT_TRUE(clean().removed.empty());
    // Another stage is now the active one. The entry is old and committed, so nothing keeps it any
    // longer, although the stage named here does not exist.
    writeFile(at("active.json"), R"({"stage":")" + root_.path().string() + "/transaction-" + uuidB + R"("})");
    EXPECT_EQ(clean().removed, std::vector<std::string>{std::string("transaction-") + uuidA});
}

TEST_F(Janitor, AFailingRemovalLeavesThatEntryAndGoesOn) {
    entry(std::string("engine-") + uuidA);
    entry(std::string("engine-") + uuidB);
    // uuidA sorts before uuidB, so the failure comes first and the pass has to carry on after it.
    // The result lists only what was really removed.
    auto result = clean(false, [](const std::filesystem::path& path) {
        if (path.filename().string().find(uuidA) != std::string::npos) throw std::runtime_error("busy");
        std::filesystem::remove_all(path);
    });
    EXPECT_EQ(result.removed, std::vector<std::string>{std::string("engine-") + uuidB});
    EXPECT_TRUE(exists(std::string("engine-") + uuidA));
}

} // namespace
} // namespace ostrel
