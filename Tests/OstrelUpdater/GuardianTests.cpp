/*
 * Drives the guardian through its whole loop without waiting or signalling a real process. The
 * fixture writes a journal and the state "applying", then run() starts the guardian with replaced
 * process calls and turns its end into a string. Tests steer it from onPause, by changing the
 * command file or the installer's life at a chosen pause. They then read the outcome from the
 * fans, the heartbeat in guard.json and the host's recorded calls.
 */
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdater/Guardian.hpp"
#include "OstrelUpdater/UpdateAwake.hpp"
#include "Platform/Power/PowerAssertion.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Tests/OstrelUpdater/GuardianTestSupport.hpp"

namespace ostrel::updater {
namespace {

// Just a number to compare: parent, exists and kill are all replaced in process(), so no real
// process with this id is touched.
constexpr pid_t installer = 4242;

class GuardianLoop : public ::testing::Test, public testing::CoolingFixture {
protected:
    GuardianLoop() {
        host.journal({{"cooling", {{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}}},
                      {"nativeSystemOnly", false},
                      {"hotMax", false},
                      {"user", 501}});
        host.state(host.stage, "applying");
    }

    Guardian::Process process() {
        Guardian::Process p;
        p.detach = [this] { ++detached; };
        // An orphan is adopted by process 1, so a changed parent id is how a dead installer looks
        // to its child.
        p.parent = [this] { return parentAlive ? installer : 1; };
        p.exists = [this](pid_t) { return parentAlive; };
        p.kill = [this](pid_t pid) {
            killed.push_back(pid);
            // The kill takes effect at once: from here on, parent and exists both report the
            // installer gone.
            parentAlive = false;
        };
        p.awake = [] {
            return std::make_unique<UpdateAwake>(power::PowerAssertion::simulatedMac(machine::currentLink(), "t"));
        };
        p.error = [this](const std::string& text) { errors += text; };
        return p;
    }

    // Runs the guardian; a loop without end of its own is stopped after `cycles` pauses.
    std::string run(std::optional<int> cycles = std::nullopt) {
        // Assigned even when empty, so a plain run() also clears the limit of an earlier run in
        // the same test.
        stopAfter = cycles;
        try {
            Guardian(context, process()).run(host.stage, installer);
        } catch (const testing::StopLoop&) {
            // An empty result means that the guardian returned by itself, "stopped" that the test
            // ended it, and other text is the error it threw.
            return "stopped";
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    sim::FanView fan(std::size_t index) {
        return mac([&](sim::SimulatedMac& m) { return m.fan(index); });
    }

    bool parentAlive = true;
    int detached = 0;
    std::vector<pid_t> killed;
    std::string errors;
};

TEST_F(GuardianLoop, WithoutACommandItHoldsMaxAndBeatsAboutTenTimesASecond) {
    onPause = [this] {
        // Moves the machine alone, not the clock, so the fans get 30 seconds to spin up while the
        // heartbeat's time stays in step.
        if (pauses == 5) machine.advance(30); // the fans have reached their maximum
    };
    EXPECT_EQ(run(8), "stopped");
    EXPECT_EQ(detached, 1);
    EXPECT_EQ(host.owned, host.stage);
    EXPECT_EQ(fan(0).mode, 1);
    EXPECT_EQ(fan(1).target, 6800);
    const json::Json beat = host.guard();
    // Each default is the opposite of what is expected, so a field missing from the heartbeat
    // fails the test.
    EXPECT_TRUE(beat.value("holding", false));
    EXPECT_FALSE(beat.value("observing", true));
    EXPECT_TRUE(beat.value("maximum", false));
    // The last heartbeat was written before the final pause moved the clock by about 0.1 second,
    // hence the tolerance.
    EXPECT_NEAR(beat.value("at", 0.0), clock.wallSeconds(), 0.11);
}

TEST_F(GuardianLoop, OnlyTheExactWordDoneEndsIt) {
    // One trailing newline makes it another word, so the loop goes on until the third pause.
    testing::writeText(host.stage + "/command", "done\n");
    EXPECT_EQ(run(3), "stopped");
    EXPECT_EQ(fan(0).mode, 1);
    testing::writeText(host.stage + "/command", "done");
    EXPECT_EQ(run(), "");
}

TEST_F(GuardianLoop, ACommandThatIsAFifoOrALinkIsNeitherWaitedOnNorFollowed) {
    testing::writeText(host.base + "/elsewhere", "done");
    // The link's target holds "done": had it been followed, the run would return "" and not
    // "stopped".
    ASSERT_EQ(::symlink((host.base + "/elsewhere").c_str(), (host.stage + "/command").c_str()), 0);
    EXPECT_EQ(run(2), "stopped");
    std::filesystem::remove(host.stage + "/command");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // guardian that waited would hang the test.
    ASSERT_EQ(::mkfifo((host.stage + "/command").c_str(), 0600), 0);
    EXPECT_EQ(run(2), "stopped");
    EXPECT_EQ(fan(0).mode, 1);
}

TEST_F(GuardianLoop, ObservingStopsForcingAndSaysSo) {
    onPause = [this] {
        if (pauses == 2) testing::writeText(host.stage + "/command", "observe");
    };
    EXPECT_EQ(run(6), "stopped");
    const json::Json beat = host.guard();
    EXPECT_FALSE(beat.value("holding", true));
    EXPECT_TRUE(beat.value("observing", false));
}

TEST_F(GuardianLoop, NativeOnlyCoolingIsWatchedAndNeverForced) {
    host.journal({{"cooling", {{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}}},
                  {"nativeSystemOnly", true},
                  {"user", 501}});
    EXPECT_EQ(run(5), "stopped");
    // Mode 0 is a fan left to the system; a held fan reads 1 in the tests above.
    EXPECT_EQ(fan(0).mode, 0);
    const json::Json beat = host.guard();
    EXPECT_FALSE(beat.value("holding", true));
    EXPECT_TRUE(beat.value("observing", false));
}

TEST_F(GuardianLoop, AJournalWithoutCoolingAuthorityEndsItBeforeAnyFanIsTouched) {
    struct Case {
        json::Json journal;
        std::string error;
    };
    const json::Json cooling = {{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}};
    // The flag must be present and a boolean: absent or "no" is missing authority. With a valid
    // flag, cooling that is absent or no object is the other error.
    const Case cases[] = {
        {{{"cooling", cooling}}, Guardian::authorityMissing},
        {{{"cooling", cooling}, {"nativeSystemOnly", "no"}}, Guardian::authorityMissing},
        {{{"cooling", 1}, {"nativeSystemOnly", false}}, Guardian::coolingMissing},
        {{{"nativeSystemOnly", false}}, Guardian::coolingMissing},
    };
    for (const auto& c : cases) {
        host.journal(c.journal);
        EXPECT_EQ(run(), c.error);
    }
    testing::writeText(host.stage + "/journal.json", "[1]");
    EXPECT_EQ(run(), "Invalid update record.");
    EXPECT_EQ(fan(0).mode, 0);
    // No heartbeat either: each journal was refused before the loop wrote its first one.
    EXPECT_FALSE(std::filesystem::exists(host.stage + "/guard.json"));
}

// A hot transfer needs the fans held at Max, while native-only cooling is never forced, so the two
// cannot both be honoured.
TEST_F(GuardianLoop, AHotTransferOnANativeOnlyMacIsRefused) {
    host.journal({{"cooling", {{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}}},
                  {"nativeSystemOnly", true},
                  {"hotMax", true}});
    EXPECT_EQ(run(), Guardian::nativeHot);
}

TEST_F(GuardianLoop, AKilledInstallerIsRolledBackUnderMaxAndTheApplicationReopened) {
    onPause = [this] {
        if (pauses == 3) parentAlive = false;
    };
    EXPECT_EQ(run(), "");
    // The order matters: files are restored first, then the application is reopened for the
    // journal's user, 501.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"restore owned", "reopen 501"}));
    EXPECT_TRUE(killed.empty());
}

TEST_F(GuardianLoop, AFinalStateWithTheInstallerAliveIdlesWithoutHeartbeatsUntilDone) {
    host.state(host.stage, "committed");
    onPause = [this] {
        // Removed after the first pause, so that a heartbeat written in a later cycle would bring
        // the file back and fail the check below.
        if (pauses == 1) std::filesystem::remove(host.stage + "/guard.json");
        if (pauses == 5) testing::writeText(host.stage + "/command", "done");
    };
    EXPECT_EQ(run(), "");
    EXPECT_FALSE(std::filesystem::exists(host.stage + "/guard.json"));
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(GuardianLoop, TheWatchdogKillsAStuckInstallerAfterThreeHundredSecondsAndRollsBackWithoutReopening) {
    // Simulated time: about 3000 pauses of a tenth of a second pass without a real wait. The upper
    // bound allows one second past the limit.
    const double start = clock.monotonicRaw();
    EXPECT_EQ(run(), "");
    EXPECT_EQ(killed, (std::vector<pid_t>{installer}));
    EXPECT_GE(clock.monotonicRaw() - start, 300);
    EXPECT_LT(clock.monotonicRaw() - start, 301);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"restore owned"}));
}

TEST_F(GuardianLoop, AFailedRollbackEndsAPlainGuardianWithItsError) {
    host.restoreFails = "The installation folder changed. Cooling protection is retained; contact support.";
    parentAlive = false;
    // The error thrown by the host's restore must come out of the guardian unchanged.
    EXPECT_EQ(run(), *host.restoreFails);
}

TEST_F(GuardianLoop, AHotGuardianWithAnUnauthorizedStateKeepsMaxAndReportsEveryCycleWithoutEnd) {
    host.journal({{"cooling", {{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}}},
                  {"nativeSystemOnly", false},
                  {"hotMax", true}});
    host.state(host.stage, "surprise");
    parentAlive = false;
    // Past the watchdog's 300 seconds, and still at it.
    EXPECT_EQ(run(3100), "stopped");
    EXPECT_GT(clock.monotonicRaw() - 1000, 300);
    const std::string line = std::string(UpdateRecovery::rollbackNotAuthorized) + "\n";
    std::size_t count = 0;
    // Counts the reports by searching on from one character past the last match. At least 3000 of
    // 3100 cycles must have reported.
    for (std::size_t at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1)) ++count;
    EXPECT_GE(count, 3000u);
    EXPECT_EQ(fan(0).mode, 1);
    // An unknown state word permits no rollback, so restore is never called.
    EXPECT_TRUE(host.calls.empty());
}

// "observe" in a hot transfer: with no transfer record (never written yet, or removed after a
// rollback's cool-down) the fans the daemon hands to the system are left alone; while the record is
// there, fans off Max are forced back.
TEST_F(GuardianLoop, AHotGuardianObservingForcesMaxOnlyWhileTheTransferIsPending) {
    host.journal({{"cooling", {{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}}},
                  {"nativeSystemOnly", false},
                  {"hotMax", true}});
    testing::writeText(host.stage + "/command", "observe");
    // The fans at the loop's own pauses; what a hot guardian does once the test ends its loop (the end
    // reaches it as an error) is not counted.
    int forced = 0;
    onPause = [&] { forced += pauses <= 3 && fan(0).mode == 1 ? 1 : 0; };
    EXPECT_EQ(run(3), "stopped");
    EXPECT_EQ(forced, 0) << "left to the system";
    const json::Json beat = host.guard();
    EXPECT_FALSE(beat.value("holding", true));
    EXPECT_TRUE(beat.value("observing", false));

    // The record lies in the update root, beside the stage and not inside it; an empty object is
    // enough to make the transfer pending.
    testing::writeText(host.root + "/max-transfer.json", "{}");
    // Without this the count would start at 3: the run would stop at its first pause, and that
    // pause, the fourth, would not be counted in forced.
    pauses = 0;
    EXPECT_EQ(run(3), "stopped");
    EXPECT_GT(forced, 0) << "forced while the transfer is pending";
}

TEST_F(GuardianLoop, AFailingHoldIsLoggedWithTimeAndPhaseAndTheGuardianGoesOn) {
    // The marker's folder does not exist: the claim fails every cycle.
    host.markerPath = host.base + "/missing-folder/owned";
    EXPECT_EQ(run(3), "stopped");
    // rfind with position 0 can match at the very start alone, so this checks that the log begins
    // with the time.
    EXPECT_EQ(errors.rfind("at=", 0), 0u);
    EXPECT_NE(errors.find(" phase=applying "), std::string::npos);
    const json::Json beat = host.guard();
    EXPECT_FALSE(beat.value("holding", true));
    // A failed hold must not pass for observing: both flags are false, and the heartbeat is still
    // written.
    EXPECT_FALSE(beat.value("observing", true));
}

} // namespace
} // namespace ostrel::updater
