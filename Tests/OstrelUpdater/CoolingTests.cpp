/*
 * These tests drive the cooling side of an update against a simulated Mac: forcing fans to
 * maximum, handing control to the helper daemon, and recording heartbeats and decisions in a stage
 * folder. The fixture's host, context, machine, clock and launchctl log are shared state, so a
 * test changes them first, runs the call, and then reads back fan modes, recorded commands, stage
 * files or elapsed time. Time limits are measured on the manual clock, and failures are compared
 * by their message through failureOf. Daemon answers come from the status callback, which can vary
 * its reply with the clock.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FanControlCore/FanControlError.hpp"
#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdater/DaemonControl.hpp"
#include "OstrelUpdater/GuardianRecords.hpp"
#include "OstrelUpdater/HotMaxTransfer.hpp"
#include "OstrelUpdater/MaxInsurance.hpp"
#include "OstrelUpdater/UpdateAwake.hpp"
#include "Platform/Power/PowerAssertion.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Tests/OstrelUpdater/GuardianTestSupport.hpp"

namespace ostrel::updater {
namespace {

using testing::failureOf;

using testing::CoolingFixture;

// The default speed of 6700 lies just under the 6800 maximum, and the handoff cases below still
// accept such a fan as held when its target is 6800.
ControlledFan macFan(std::int64_t id, double target, std::int64_t mode, double actual = 6700) {
    ControlledFan fan;
    fan.id = id;
    fan.minimum = 2317;
    fan.maximum = 6800;
    fan.actual = actual;
    fan.target = target;
    fan.mode = mode;
    fan.controlMinimum = 1700;
    return fan;
}

// Mode 1 puts both fans at a target of 6800, their maximum; another mode puts them at 2317, their
// minimum. The pinned field is written only when asked for and otherwise keeps its default, so a
// reply can also stand for a daemon that never mentions pinning.
FanHelperStatus daemonStatus(const std::string& build, std::int64_t mode, bool controlling, bool pinned = false) {
    const double target = mode == 1 ? 6800 : 2317;
    FanHelperStatus status(true, controlling, controlling, "", {macFan(0, target, mode), macFan(1, target, mode)});
    status.helperBuild = build;
    if (pinned) status.updateMaximumPinned = true;
    return status;
}

class Cooling : public ::testing::Test, public CoolingFixture {
protected:
    // Both nodes get the same value, so whichever of the two is taken as the hottest gives the
    // temperature the test asked for.
    void pin(double celsius) {
        mac([&](sim::SimulatedMac& m) {
            m.pinTemperature("node:cpu", celsius);
            m.pinTemperature("node:gpu", celsius);
            return 0;
        });
    }
    sim::FanView fan(std::size_t index) {
        return mac([&](sim::SimulatedMac& m) { return m.fan(index); });
    }
};

TEST_F(Cooling, InsuranceReadsTheFansWithTheVerifiedFloorAndFixesTheCapability) {
    // Constructing the insurance is what stores the capability in the host; the checks on
    // host.capability depend on this line having run.
    MaxInsurance hardware(context);
    EXPECT_EQ(hardware.model(), "Mac14,5");
    EXPECT_FALSE(hardware.isIntel());
    EXPECT_FALSE(hardware.cpuKeys().empty());
    ASSERT_TRUE(host.capability);
    EXPECT_EQ(host.capability->maximums(), (std::vector<double>{6800, 6800}));

    // A later insurance of the same process must find the same limits.
    host.capability = UpdateCoolingCapability(json::Json{{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6900}}});
    // Only the second fan's maximum differs, 6900 against the 6800 the machine reports, and that
    // one mismatch makes the constructor throw.
    EXPECT_EQ(failureOf([&] { MaxInsurance again(context); }), MaxInsurance::limitsChanged);
}

TEST_F(Cooling, AnUnreadableFanCountRefusesTheInsurance) {
    // A missing key and a key that answers with an error must end alike: neither may be taken for
    // a Mac with zero fans, which would pass as passive cooling.
    for (auto kind : {sim::FaultKind::absent, sim::FaultKind::errorResult}) {
        mac([&](sim::SimulatedMac& m) { return m.setFault("FNum", sim::KeyFault{kind}); });
        EXPECT_EQ(failureOf([&] { MaxInsurance hardware(context); }), MaxInsurance::fanCountUnavailable);
    }
}

TEST_F(Cooling, HoldForcesEveryFanUnderTheMarkerAndTheSampleShowsMaximumOnceTheyTurn) {
    MaxInsurance hardware(context);
    hardware.hold();
    EXPECT_TRUE(std::filesystem::exists(host.markerPath));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(fan(i).mode, 1);
        EXPECT_EQ(fan(i).target, 6800);
    }
    // Here and below, the default given to value() is the opposite of the expected result, so a
    // missing key fails the check just as a wrong value does. The fans are already in mode 1 with
    // a target of 6800 here, which shows that maximum depends on measured speed and not on the
    // order given.
    EXPECT_FALSE(hardware.sample().value("maximum", true)); // still ramping
    machine.advance(30);
    const json::Json sample = hardware.sample();
    EXPECT_TRUE(sample.value("maximum", false));
    EXPECT_TRUE(sample.value("spinning", false));
    EXPECT_EQ(sample["fan_modes"], (json::Json{1, 1}));
    EXPECT_EQ(sample["fan_maximums"], (json::Json{6800, 6800}));
    EXPECT_FALSE(sample.value("passive", true));
    EXPECT_TRUE(sample.contains("temperature"));
}

// A clock whose wall time jumps a second at every reading: every sample is stale.
class JumpingClock final : public Clock {
public:
    double continuous() const override { return 0; }
    double monotonicRaw() const override { return 0; }
    double uptime() const override { return 0; }
    // The counter is raised before use, so the first reading ends in 001 and the next in 002. Two
    // readings taken around one sample are therefore at least a second apart, however fast the
    // code runs.
    WallTime wall() const override { return WallTime(std::chrono::seconds(1'800'000'000 + ++ticks_)); }

private:
    mutable int ticks_ = 0;
};

TEST_F(Cooling, AStaleSampleNeverShowsMaximumOrATemperatureButStillListsTheFans) {
    MaxInsurance hardware(context);
    hardware.hold();
    machine.advance(30);
    JumpingClock jumping;
    // The clock is swapped after the hold and the spin-up, so the fans really are at full speed
    // and staleness is the one reason left to deny maximum.
    context.clock = &jumping;
    const json::Json sample = hardware.sample();
    EXPECT_FALSE(sample.value("maximum", true));
    EXPECT_FALSE(sample.value("spinning", true));
    EXPECT_FALSE(sample.contains("temperature"));
    EXPECT_TRUE(sample.contains("fan_modes"));
    EXPECT_TRUE(sample.contains("fan_targets"));
    EXPECT_TRUE(sample.contains("fan_rpm"));
}

TEST_F(Cooling, NativeOnlyHoldForcesNothingAndRefusesAForeignManualOwner) {
    host.native = true;
    MaxInsurance hardware(context);
    // With native set, hold() is a check instead of an order: it leaves the mode at 0 and writes
    // no marker.
    hardware.hold();
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_FALSE(std::filesystem::exists(host.markerPath));
    // The second fan goes under manual control at 3000 without the insurance having asked for it,
    // and the same hold() that passed a moment ago now throws.
    mac([](sim::SimulatedMac& m) { return m.forceForeign(1, 3000); });
    EXPECT_EQ(failureOf([&] { hardware.hold(); }), MaxInsurance::unexpectedManualOwner);
}

class Fanless : public ::testing::Test, public CoolingFixture {
protected:
    // The fixture's argument selects the simulated machine, here one whose capability comes out
    // passive.
    Fanless() : CoolingFixture("mac14-2-fanless") {}
};

TEST_F(Fanless, APassiveCapabilityHoldsOnlyByCheckingThatNoFanIsForced) {
    MaxInsurance hardware(context);
    EXPECT_TRUE(hardware.capability().passive());
    // hold() returns normally although there is no fan to force, and the missing marker shows that
    // it claimed no manual control.
    hardware.hold();
    EXPECT_FALSE(std::filesystem::exists(host.markerPath));
    EXPECT_TRUE(hardware.sample().value("passive", false));
}

// Every reading of the wall clock comes a millisecond after the last one, as on a real machine, so a
// sample judged against a time read before it shows up as dated in the future.
class TickingClock final : public Clock {
public:
    explicit TickingClock(ManualClock& base) : base_(base) {}
    double continuous() const override { return base_.continuous(); }
    double monotonicRaw() const override { return base_.monotonicRaw(); }
    double uptime() const override { return base_.uptime(); }
    WallTime wall() const override {
        // The shared base clock is moved, not an offset kept here, so code reading the base
        // directly agrees with code reading through this wrapper. The step comes before the
        // reading: a time taken earlier is always at least a millisecond older.
        base_.advance(0.001);
        return base_.wall();
    }

private:
    ManualClock& base_;
};

TEST_F(Fanless, TheNativeHandoffJudgesAFreshReadbackOnARunningClock) {
    TickingClock ticking(clock);
    context.clock = &ticking;
    // A normal return is half of the check, because an exception here would fail the test. A time
    // read once and reused would make the later readback look future-dated and unconfirmed.
    DaemonControl(context).handoff(host.stage, 91, true, false);
    EXPECT_TRUE(launchctl.empty()) << "the daemon is never asked";
}

TEST_F(Cooling, TheHoldingFailureTimeReadsBackAsTheSameNumberWithItsFraction) {
    // The values cover a present-day time with six decimals, which needs sixteen digits, as well
    // as a whole number, a small fraction, and 1/3, which has no finite decimal form.
    for (double value : {1765900000.123456, 1765900000.5, 1765900000.0, 0.1, 1.0 / 3}) {
        const std::string text = shortestDecimal(value);
        EXPECT_NE(text.find('.'), std::string::npos) << text;
        // The comparison is exact on purpose: the text must give back the identical double, so
        // rounding to a fixed number of places would fail for 1/3.
        EXPECT_EQ(std::stod(text), value) << text;
    }
    EXPECT_EQ(shortestDecimal(1765900000.25), "1765900000.25");
    // A whole number still gets a decimal point, so 1765900000 becomes "1765900000.0" and not a
    // bare integer.
    EXPECT_EQ(shortestDecimal(1765900000), "1765900000.0");
    EXPECT_EQ(holdingFailureLine(12.5, "applying", "Fans did not confirm maximum speed"),
              "at=12.5 phase=applying Fans did not confirm maximum speed\n");
}

TEST_F(Cooling, ObservingWritesTheCommandAndTheOwnHeartbeatOrTimesOutWithoutAnAnswer) {
    // With the last argument true, the call writes the observing heartbeat itself and succeeds
    // alone. With false, as further down, it depends on somebody else writing one.
    observeGuardian(context, host.stage, true);
    EXPECT_EQ(testing::readText(host.stage + "/command"), "observe");
    EXPECT_TRUE(host.guard().value("observing", false));
    EXPECT_FALSE(host.guard().value("holding", true));

    // A heartbeat that still holds, and nobody to write another: two seconds, then the refusal.
    json::Json holding = host.guard();
    // The record left by the first call is reused with its two flags swapped, so it differs from
    // an accepted heartbeat in what it claims, not in its shape.
    holding["holding"] = true;
    holding["observing"] = false;
    writeHeartbeat(host.stage, holding);
    const double start = clock.monotonicRaw();
    EXPECT_EQ(failureOf([&] { observeGuardian(context, host.stage, false); }), noHandover);
    // The wait runs on the manual clock; the 0.06 leaves room for a small overshoot past the two
    // seconds.
    EXPECT_NEAR(clock.monotonicRaw() - start, 2, 0.06);
}

TEST_F(Cooling, StaleFutureDatedOrIllTypedHeartbeatsNeverCountAsObserving) {
    MaxInsurance hardware(context);
    // Each case below starts from a copy of this record and spoils a single field, so a refusal
    // can be traced to that field.
    const json::Json good = heartbeat(hardware.sample(), false, true);
    struct Case {
        const char* name;
        std::function<void(json::Json&)> spoil;
    };
    // The flags are spoiled by type alone: the text "true" and the number 0 would match the wanted
    // values under loose conversion, yet must be refused because they are not JSON booleans.
    const Case cases[] = {
        {"stale", [&](json::Json& beat) { beat["at"] = clock.wallSeconds() - 5; }},
        {"future", [&](json::Json& beat) { beat["at"] = clock.wallSeconds() + 60; }},
        {"text time", [&](json::Json& beat) { beat["at"] = std::to_string(clock.wallSeconds()); }},
        {"text flag", [](json::Json& beat) { beat["observing"] = "true"; }},
        {"number flag", [](json::Json& beat) { beat["holding"] = 0; }},
    };
    for (const auto& c : cases) {
        json::Json beat = good;
        c.spoil(beat);
        // The record is rewritten as it was at every pause, so only its content decides.
        onPause = [&] {
            // The two offsets are worked out anew because waiting moves the clock. A time fixed at
            // 60 seconds ahead would be only 58 ahead after the two-second wait.
            if (c.name == std::string("stale")) beat["at"] = clock.wallSeconds() - 5;
            if (c.name == std::string("future")) beat["at"] = clock.wallSeconds() + 60;
            writeHeartbeat(host.stage, beat);
        };
        writeHeartbeat(host.stage, beat);
        EXPECT_EQ(failureOf([&] { observeGuardian(context, host.stage, false); }), noHandover) << c.name;
    }
    // The callback holds references to beat and c, which end with each pass of the loop, so it
    // must not stay installed after the last one.
    onPause = nullptr;
}

TEST_F(Cooling, AGuardianIsAliveOnlyWhileItsProcessRunsTheUpdatersExecutable) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_TRUE(guardianAlive(true, ::getpid(), self));
    // The process is running and its path matches, but a false first argument is enough to make
    // the answer false.
    EXPECT_FALSE(guardianAlive(false, ::getpid(), self));
    EXPECT_FALSE(guardianAlive(true, ::getpid(), "/usr/bin/env"));
    const pid_t gone = ::fork();
    // The child leaves through _exit, so it runs none of the test program's exit handlers and does
    // not flush output buffered by the parent a second time.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The child has been waited for by now, so its number no longer names a process; without that
    // wait it would linger as a zombie and still be found.
    EXPECT_FALSE(guardianAlive(true, gone, self));
}

TEST_F(Cooling, LaunchctlTargetsFollowTheSystemVersionAndNativeCoolingRunsNothing) {
    DaemonControl daemon(context);
    daemon.pauseHelperForInsurance();
    // The version changes between pause and resume on the same object, and the second command
    // names the legacy job. The target must therefore be chosen at each call, not remembered from
    // construction.
    modern = false;
    daemon.resumeHelper();
    EXPECT_EQ(launchctl, (std::vector<std::string>{"kill SIGSTOP system/com.morvatek.ostrel.fanhelper",
                                                   "kill SIGCONT system/com.morvatek.ostrel.fanhelper.legacy"}));
    EXPECT_FALSE(host.stopped);

    launchctl.clear();
    host.native = true;
    daemon.pauseHelperForInsurance();
    EXPECT_TRUE(launchctl.empty());
    EXPECT_FALSE(host.stopped);
}

TEST_F(Cooling, ALaunchctlFailureLeavesThePauseFlagAlone) {
    launchctlFails = true;
    DaemonControl daemon(context);
    EXPECT_EQ(failureOf([&] { daemon.pauseHelperForInsurance(); }), "launchctl failed");
    // The flag follows a signal that was really sent: since launchctl threw, the helper was not
    // paused and must not be recorded as stopped.
    EXPECT_FALSE(host.stopped);
}

TEST_F(Cooling, RestartBootsTheLegacyHelperOutAndInBeforeTheKickstart) {
    modern = false;
    // The legacy job is registered as loaded, with no process id, before the restart. The stop
    // test further down leaves it out and sees no commands.
    services.jobs["com.morvatek.ostrel.fanhelper.legacy"] = {"com.morvatek.ostrel.fanhelper.legacy", "", std::nullopt};
    host.stopped = true;
    DaemonControl(context).restartHelper();
    // Comparing the whole list checks the order too: the job has to be loaded again before
    // kickstart can name it.
    EXPECT_EQ(launchctl,
              (std::vector<
                  std::string>{"bootout system/com.morvatek.ostrel.fanhelper.legacy",
                               "bootstrap system /Library/LaunchDaemons/com.morvatek.ostrel.fanhelper.legacy.plist",
                               "kickstart -k system/com.morvatek.ostrel.fanhelper.legacy"}));
    EXPECT_FALSE(host.stopped);
}

TEST_F(Cooling, ReadinessGivesUpAfterTwentySecondsWithTheLastAttemptsError) {
    host.capability = UpdateCoolingCapability(std::vector<ControlledFan>{macFan(0, 2317, 0), macFan(1, 2317, 0)});
    // The daemon answers every time, but with build 90 while 91 is awaited, so each attempt fails
    // on verification rather than on contact.
    status = [](bool) { return daemonStatus("90", 0, false); };
    const double start = clock.monotonicRaw();
    EXPECT_EQ(failureOf([&] { DaemonControl(context).ready(91, false); }), UpdateReadiness::verificationFailed);
    EXPECT_NEAR(clock.monotonicRaw() - start, 20, 0.26);
    // Eighty calls in twenty seconds is one attempt every 0.25 seconds, which is also why the time
    // check above allows 0.26.
    EXPECT_EQ(helperCalls, 80);

    // Without a status callback the attempts fail in another way, and the message that surfaces
    // changes with them.
    status = nullptr;
    EXPECT_EQ(failureOf([&] { DaemonControl(context).ready(91, false); }), "Cooling helper is unavailable.");
}

TEST_F(Cooling, TheHandoffConfirmsASystemControlledMacOnlyWhileItIsCool) {
    const UpdateCoolingCapability capability(std::vector<ControlledFan>{macFan(0, 2317, 0), macFan(1, 2317, 0)});
    const FanHelperStatus system = daemonStatus("91", 0, false);
    FanHelperStatus held = daemonStatus("91", 1, true);
    struct Case {
        const FanHelperStatus* status;
        std::optional<double> hottest;
        bool confirmed;
    };
    // A Mac under system control passes at 70 degrees but not at 90 or with no reading. Fans held
    // at maximum pass in all three cases, because full cooling does not depend on knowing the
    // temperature.
    const Case cases[] = {
        {&system, 70, true}, {&system, 90, false}, {&system, std::nullopt, false}, // unknown counts as hot
        {&held, 70, true},   {&held, 90, true},    {&held, std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DaemonControl::confirmed(*c.status, c.hottest, capability), c.confirmed)
            << c.status->controlling << " " << c.hottest.value_or(-1);
    // The change waits until after the loop, because the cases above point at this same object.
    // The first fan still has its 6800 target, so one fan at 6700 is enough to refuse.
    held.fans[1].target = 6700; // forced, but not at its maximum
    EXPECT_FALSE(DaemonControl::confirmed(held, 90, capability));
}

TEST_F(Cooling, AHandoffAtSeventyDegreesConfirmsAtOnceAndAtNinetyFailsAfterItsWindow) {
    status = [](bool) { return daemonStatus("91", 0, false); };
    pin(70);
    // The daemon reports mode 0 fans, so this success rests on the temperature. The daemon is
    // started afresh once and asked once to hand the fans back.
    DaemonControl(context).handoff(host.stage, 91, true, true);
    EXPECT_EQ(launchctl, (std::vector<std::string>{"kickstart -k system/com.morvatek.ostrel.fanhelper"}));
    EXPECT_EQ(restoreCalls, 1);

    pin(90);
    const double start = clock.monotonicRaw();
    EXPECT_EQ(failureOf([&] { DaemonControl(context).handoff(host.stage, 91, true, false); }),
              DaemonControl::handoffUnconfirmed);
    // The refusal at 90 degrees comes after about three seconds, not at once, so a Mac that cools
    // down within that window can still be confirmed.
    EXPECT_NEAR(clock.monotonicRaw() - start, 3, 0.3);
}

TEST_F(Cooling, TheProtectedStopResumesTheJobWhenTheFansDoNotTurn) {
    // The fans are told Max but are held back by another program's speed.
    mac([](sim::SimulatedMac& m) {
        m.forceForeign(0, 3000);
        return 0;
    });
    DaemonControl daemon(context);
    const std::string error = failureOf([&] { daemon.stopForProtectedSwap(true); });
    // The test asks for some failure without fixing its text; what matters is the clean-up that
    // follows.
    EXPECT_FALSE(error.empty());
    // The helper is paused before the fans are tried, so a failure has to continue it again.
    // Otherwise it would stay suspended with nobody controlling the fans.
    EXPECT_EQ(launchctl, (std::vector<std::string>{"kill SIGSTOP system/com.morvatek.ostrel.fanhelper",
                                                   "kill SIGCONT system/com.morvatek.ostrel.fanhelper"}));
    EXPECT_FALSE(host.stopped);
}

TEST_F(Cooling, WithTheLegacyJobNotLoadedTheStopSendsNoSignalButStillHoldsMax) {
    modern = false;
    // No legacy job is registered, so there is nothing to pause, but the fans are still forced and
    // the marker is still written.
    DaemonControl(context).stopForProtectedSwap(false);
    EXPECT_TRUE(launchctl.empty());
    EXPECT_EQ(fan(0).mode, 1);
    EXPECT_TRUE(std::filesystem::exists(host.markerPath));
}

TEST_F(Cooling, AHotHandoffRefusesADaemonThatNeverPinsWithoutWaiting) {
    status = [](bool) { return daemonStatus("91", 1, true, false); };
    EXPECT_EQ(failureOf([&] { HotMaxTransfer(context).handoffHot(host.stage, 91, true); }), HotMaxTransfer::notAccepted);
    // Zero pauses show that the first reply settles it: a daemon that does not report the pin is
    // not polled again.
    EXPECT_EQ(pauses, 0);
}

TEST_F(Cooling, SharedMaxMustHoldFiveUnbrokenSecondsWithinTen) {
    MaxInsurance hardware(context);
    hardware.hold();
    machine.advance(30);
    const double start = clock.monotonicRaw();
    // The pin is reported from the first reply on, so the transfer needs just over the required
    // five seconds, well inside its limit of ten.
    status = [&](bool) { return daemonStatus("91", 1, true, true); };
    HotMaxTransfer(context).finishHotCommit(host.stage, 91, true);
    EXPECT_GE(clock.monotonicRaw() - start, 5);
    EXPECT_LT(clock.monotonicRaw() - start, 6);
    EXPECT_EQ(host.readState(host.stage), "committed");
    ASSERT_EQ(host.published.size(), 1u);
    EXPECT_EQ(host.published[0]["hotMax"], true);
    EXPECT_EQ(host.published[0]["status"], "installed");
    // One history line per hot heartbeat, each the heartbeat record itself.
    const std::string history = testing::readText(host.stage + "/max-history.jsonl");
    // Fifty lines in a little over five seconds means a heartbeat at least about every tenth of a
    // second.
    EXPECT_GE(std::count(history.begin(), history.end(), '\n'), 50);
    EXPECT_EQ(json::parse(history.substr(0, history.find('\n')))["observing"], true);

    // Broken once after four seconds: five unbroken seconds no longer fit into ten.
    host.published.clear();
    // The first transfer left the stage "committed", so the state is put back before the second
    // attempt.
    host.state(host.stage, "applying");
    const double second = clock.monotonicRaw();
    status = [&](bool) {
        const double elapsed = clock.monotonicRaw() - second;
        // The pin is missing between 4 and 5.5 seconds. The first four seconds are lost, and a new
        // run starting at 5.5 would be complete at 10.5, past the limit of ten.
        return daemonStatus("91", 1, true, !(elapsed > 4 && elapsed < 5.5));
    };
    EXPECT_EQ(failureOf([&] { HotMaxTransfer(context).handoffHot(host.stage, 91, true); }),
              HotMaxTransfer::notContinuous);
    EXPECT_NEAR(clock.monotonicRaw() - second, 10, 0.2);
}

TEST_F(Cooling, TheHistoryIsNeverWrittenThroughAPlantedLink) {
    MaxInsurance hardware(context);
    testing::writeText(host.base + "/target", "");
    // The link takes the history's name before the first heartbeat is written, so a plain append
    // would follow it and create lines in the target.
    ASSERT_EQ(::symlink((host.base + "/target").c_str(), (host.stage + "/max-history.jsonl").c_str()), 0);
    EXPECT_EQ(failureOf([&] { HotMaxTransfer(context).hotHeartbeat(host.stage, hardware, true); }),
              HotMaxTransfer::cannotRecord);
    // The target is still empty, so the refusal came before anything was written through the link.
    EXPECT_EQ(testing::readText(host.base + "/target"), "");
}

TEST_F(Cooling, ASecondHotRollbackOfALockedStageTouchesNothing) {
    host.state(host.stage, "applying");
    const int held = ::open((host.stage + "/hot-recovery.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // A flock belongs to the open file, not to the process, so this descriptor also blocks a
    // second open of the same lock file from within the test itself.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(failureOf([&] { HotMaxTransfer(context).restoreHot(host.stage, true); }), HotMaxTransfer::alreadyRunning);
    ::close(held);
    // The fans, the command and the state are all unchanged: the lock has to be taken before the
    // rollback touches any of them.
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_FALSE(std::filesystem::exists(host.stage + "/command"));
    EXPECT_EQ(host.readState(host.stage), "applying");
}

TEST_F(Cooling, ARetainedDecisionThatChangedPublishesNothing) {
    host.state(host.stage, "rolled-back");
    // The stage says "rolled-back", so a caller arriving with another decision is refused. Neither
    // "committed" nor "applying" matches, and nothing is published for either.
    EXPECT_EQ(failureOf([&] { HotMaxTransfer(context).finishRetained(host.stage, "committed", false); }),
              HotMaxTransfer::decisionChanged);
    EXPECT_EQ(failureOf([&] { HotMaxTransfer(context).finishRetained(host.stage, "applying", false); }),
              HotMaxTransfer::decisionChanged);
    EXPECT_TRUE(host.published.empty());
}

TEST_F(Cooling, TheMacStaysAwakeWhileTheAssertionIsHeld) {
    const auto idleSleep = [] {
        auto reply = machine::query({{"op", "control.idleSleep"}, {"timeout", 0}});
        // A missing reply counts as not having slept, so the check inside the block could pass
        // without a working machine. The later check that sleep does happen rules that out.
        return reply ? reply->value("slept", false) : false;
    };
    {
        // The assertion lives as long as this object; leaving the block destroys it and lets the
        // Mac sleep again.
        UpdateAwake awake;
        EXPECT_GT(awake.id(), 0u);
        EXPECT_FALSE(idleSleep());
    }
    EXPECT_TRUE(idleSleep());
    EXPECT_EQ(failureOf([] { UpdateAwake refused(nullptr); }), UpdateAwake::refused);
}

} // namespace
} // namespace ostrel::updater
