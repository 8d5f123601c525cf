// The hot Max transfer end to end (fixture: UpdateFixture.hpp): the new daemon takes the fans over
// at Max, or, when it never does, the rollback keeps Max until the Mac has cooled.
#include <sys/file.h>

#include <future>

#include "OstrelUpdater/HotMaxTransfer.hpp"
#include "UpdateFixture.hpp"

namespace ostrel {
namespace {

using updater::HotMaxTransfer;

class HotMaxUpdate : public UpdateSystem {
protected:
    Outcome installHot(pid_t gui) {
        return runProgram({(installedApp / "Contents/MacOS/OstrelUpdater").string(), "--install-hot-max",
                           updateSource.string(), "91", std::to_string(gui), std::to_string(testUser)});
    }

    // The longest unbroken run, in seconds, of heartbeats in which the guardian only watched while
    // the fans stayed at Max: the time the daemon alone held them.
    static double sharedMaxSeconds(const fs::path& stage) {
        double longest = 0;
        std::optional<double> start;
        std::istringstream history(slurp(stage / "max-history.jsonl"));
        for (std::string line; std::getline(history, line);) {
            const Json beat = json::parse(line);
            const double at = beat.value("at", 0.0);
            if (beat.value("observing", false) && beat.value("maximum", false)) {
                if (!start) start = at;
                longest = std::max(longest, at - *start);
            } else {
                start.reset();
            }
        }
        return longest;
    }
};

TEST_F(HotMaxUpdate, TheNewDaemonTakesOverAtMaxBeforeTheCommit) {
    const Outcome run = installHot(startApplication());
    ASSERT_EQ(run.exit, 0) << run.err << stageRecords();
    EXPECT_EQ(checkAfter(), "91");
    const Json result = lastResult();
    EXPECT_EQ(result.value("status", ""), "installed") << result.dump();
    EXPECT_EQ(result.value("hotMax", false), true);
    // Only a daemon that validated the transfer record and pinned Max lets the handoff count.
    EXPECT_GE(sharedMaxSeconds(activeStage()), 5.0 - 0.2) << slurp(activeStage() / "max-history.jsonl");
    EXPECT_FALSE(fs::exists(updateRoot / FixedPaths::updateMaxTransferFile));
    EXPECT_LT(longestUncovered(), 0.5) << uncoveredReport();
}

// A build 91 that ignores the transfer record never pins Max.
class UnpinnedHotMaxUpdate : public HotMaxUpdate {
protected:
    std::string newDaemonProgram() const override { return OSTREL_DAEMON_91_IGNORES_TRANSFER; }
};

// The rollback holds Max for as long as the Mac is hot, and only then hands the fans back: the
// guardian, still running, leaves them to the old daemon once the cool-down is over.
TEST_F(UnpinnedHotMaxUpdate, TheRollbackKeepsMaxThroughTheCoolDown) {
    pinHeat(82);
    const pid_t gui = startApplication();
    auto run = std::async(std::launch::async, [&] { return installHot(gui); });
    ASSERT_TRUE(
        eventually([&] { return !activeStage().empty() && slurp(activeStage() / "state") == "restoring-hot-max"; }, 180s))
        << stageRecords();
    std::this_thread::sleep_for(8s); // longer than the 5 s of cool Max it waits for
    EXPECT_TRUE(allFansForcedToMax());
    EXPECT_EQ(slurp(activeStage() / "state"), "restoring-hot-max");
    EXPECT_NE(lastResult().value("status", ""), "rolled-back");

    pinHeat(70);
    const Outcome outcome = run.get();
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.err, std::string(HotMaxTransfer::notAccepted) + "\n");
    const Json result = lastResult();
    EXPECT_EQ(result.value("status", ""), "rolled-back") << result.dump();
    EXPECT_EQ(result.value("hotMax", false), true);
    EXPECT_EQ(result.value("build", 0), 90);
    EXPECT_EQ(checkAfter(), "90");
    EXPECT_LT(longestUncovered(), 0.5) << uncoveredReport();
}

// A hot rollback that finds its lock taken gives up at once; the guardian keeps the fans at Max and
// tries again until the lock is free.
TEST_F(UnpinnedHotMaxUpdate, AHeldRecoveryLockKeepsTheFansAtMaxUntilItIsFree) {
    pinHeat(70);
    const pid_t gui = startApplication();
    auto run = std::async(std::launch::async, [&] { return installHot(gui); });
    int lock = -1;
    ASSERT_TRUE(eventually(
        [&] {
            const fs::path stage = activeStage();
            if (stage.empty() || !fs::exists(stage / "journal.json")) return false;
            lock = ::open((stage / HotMaxTransfer::lockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            return lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        },
        180s));
    const Outcome outcome = run.get();
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.err, std::string(HotMaxTransfer::alreadyRunning) + "\n") << stageRecords();
    // The guardian tries too, and goes on trying while the lock stays taken: each try is one line.
    const auto tries = [&] {
        const std::string log = slurp(activeStage() / "guard-errors.log");
        std::size_t count = 0;
        for (auto at = log.find(HotMaxTransfer::alreadyRunning); at != std::string::npos;
             at = log.find(HotMaxTransfer::alreadyRunning, at + 1))
            ++count;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return tries() >= 10; }, 60s)) << "the guardian tries again";
    EXPECT_TRUE(allFansForcedToMax());
    EXPECT_NE(lastResult().value("status", ""), "rolled-back");

    ::close(lock);
    EXPECT_TRUE(eventually([&] { return lastResult().value("status", "") == "rolled-back"; }, 180s)) << stageRecords();
    EXPECT_EQ(lastResult().value("hotMax", false), true);
    EXPECT_EQ(checkAfter(), "90");
    EXPECT_LT(longestUncovered(), 0.5) << uncoveredReport();
}

} // namespace
} // namespace ostrel
