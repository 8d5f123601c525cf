/*
 * Runs the fan service against a simulated Mac and compares the status it reports with the modes
 * and targets the machine really holds. A test sets a policy, moves time on by passes, and brings
 * in key faults, pinned temperatures or other processes to reach a given state. The marker file
 * links the tests: it is there while the service holds the fans, goes after a confirmed hand-back,
 * and lets a later instance adopt fans that an earlier one left in manual mode.
 */
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ServiceFixture.hpp"

namespace ostrel {
namespace {

using testing::rule;
using testing::Service;
namespace fs = std::filesystem;

TEST_F(Service, FixedPolicyRampsUnderTheMarkerAndReleaseHandsBack) {
    service().tick(true);
    EXPECT_EQ(status().message, "System control");
    EXPECT_FALSE(markerExists());

    // Setting a policy makes a pass at once, so the marker and the ownership are there before any
    // run().
    service().setPolicy(FanPolicy::fixed(50, 2));
    EXPECT_TRUE(markerExists());
    EXPECT_TRUE(service().owned());
    // The ramp needs several passes, so the target is compared only after eight of them.
    run(8);
    const double target = FanEngine::rpm(50, service().fans()[0]);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(fan(i).mode, 1);
        EXPECT_NEAR(fan(i).target, target, 1);
    }
    FanHelperStatus s = status();
    EXPECT_EQ(s.message, "Ostrel controls fans");
    EXPECT_TRUE(s.controlling);
    EXPECT_TRUE(s.supported);
    EXPECT_EQ(s.reason, "fixed");
    EXPECT_EQ(s.policy, FanPolicy::fixed(50, 2));
    EXPECT_FALSE(s.commandError);

    // The first pass hands the fans back, a later one clears the marker.
    service().setPolicy(FanPolicy::system);
    EXPECT_EQ(fan(0).mode, 0);
    run(2);
    EXPECT_FALSE(markerExists());
    EXPECT_FALSE(service().owned());
    EXPECT_EQ(status().message, "System control");
}

TEST_F(Service, IdleSystemPassesSkipEveryOtherTick) {
    service().tick(true);
    auto calls = [&] { return mac([](sim::SimulatedMac& m) { return m.smcCalls(); }); };
    std::vector<bool> read;
    for (int i = 0; i < 4; ++i) {
        clock.advance(1);
        // An unchanged call counter means that the tick returned without touching the SMC. The
        // forced tick has just read it, so the pattern begins with a skip: seconds 1 and 3 do
        // nothing, 2 and 4 read.
        const auto before = calls();
        service().tick(false);
        read.push_back(calls() != before);
    }
    EXPECT_EQ(read, (std::vector<bool>{false, true, false, true}));
}

// A pass reads the fan count once and the fixed limits not at all; a release hands the fans back from
// the pass's own reading instead of reading every fan again.
TEST_F(Service, APassReadsTheCountOnceAndTheLimitsOnlyOnANewConnection) {
    auto reads = [&](const char* key) { return mac([&](sim::SimulatedMac& m) { return m.keyReads(key); }); };
    FanPolicy policy;
    policy.mode = FanPolicyMode::rules;
    policy.rules = {rule("highestCPU", 30, 60)};
    service().setPolicy(policy);
    run(3);
    // The counters are taken after three passes, so the reads made on connecting are left out of
    // the differences below.
    const auto count = reads("FNum");
    const auto minimum = reads("F0Mn");
    const auto maximum = reads("F1Mx");
    run(3);
    EXPECT_EQ(reads("FNum") - count, 3u);
    EXPECT_EQ(reads("F0Mn"), minimum);
    EXPECT_EQ(reads("F1Mx"), maximum);

    // The fans must be held here, or the release would have nothing to hand back and the count of
    // reads would say little.
    ASSERT_EQ(fan(0).mode, 1);
    const auto actual = reads("F0Ac");
    service().setPolicy(FanPolicy::system);
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_EQ(fan(1).mode, 0);
    // Reading the fans afresh for the hand-back would make this 2.
    EXPECT_EQ(reads("F0Ac") - actual, 1u);
}

// A new connection and a wake read the limits again: a limit that no longer answers shows at once.
TEST_F(Service, LimitsAreReadAgainAfterAReconnectAndAWake) {
    auto reads = [&](const char* key) { return mac([&](sim::SimulatedMac& m) { return m.keyReads(key); }); };
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    const auto maximum = reads("F0Mx");
    // Losing the fan count costs the service its connection. The next good pass opens a new one,
    // which explains the one extra read of the maximum.
    fault("FNum", sim::KeyFault{});
    run(1);
    EXPECT_EQ(service().lastError(), "Fan count is unavailable");
    fault("FNum", std::nullopt);
    run(1);
    EXPECT_EQ(reads("F0Mx"), maximum + 1);
    EXPECT_FALSE(service().lastError());

    service().didWake();
    // The wake's own pass runs on the queue, and this empty synchronous job returns only once it
    // is done.
    service().queue().sync([] {});
    EXPECT_EQ(reads("F0Mx"), maximum + 2);

    fault("F1Mn", sim::KeyFault{sim::FaultKind::notANumber});
    run(1);
    EXPECT_FALSE(service().lastError()); // the connection's limits
    service().didWake();
    service().queue().sync([] {});
    EXPECT_EQ(service().lastError(), "Fan 1 readings are unavailable");
    fault("F1Mn", std::nullopt);
    run(1);
    EXPECT_FALSE(service().lastError());
    // Each fault lasted too short a time to use up the grace, so the fans were not handed back in
    // between.
    EXPECT_EQ(fan(0).mode, 1);
}

TEST_F(Service, ProtectionHoldsMaxFrom95UntilBelow85) {
    FanPolicy policy;
    policy.mode = FanPolicyMode::rules;
    policy.rules = {rule("highestCPU", 60, 40)};
    service().setPolicy(policy);
    // The three readings cover both bounds: 96 is over 95 and starts the boost, 88 lies between
    // the bounds and keeps it, 80 is under 85 and ends it. With a single bound at 95 the boost
    // would already stop at 88 and could flicker around the limit.
    pin("node:cpu", 96);
    run(2);
    FanHelperStatus s = status();
    EXPECT_TRUE(s.safetyBoost);
    EXPECT_EQ(s.reason, "protection");
    EXPECT_EQ(s.message, "Thermal protection · Max until below 85°C");
    EXPECT_EQ(fan(0).target, 6800);
    EXPECT_EQ(fan(1).target, 6800);
    pin("node:cpu", 88);
    run(1);
    EXPECT_TRUE(status().safetyBoost);
    pin("node:cpu", 80);
    run(1);
    EXPECT_FALSE(status().safetyBoost);
    EXPECT_EQ(status().reason, "rules");
}

TEST_F(Service, ReadingsAboveTheSensorRangeKeepProtectionOn) {
    service().setPolicy(FanPolicy::fixed(30, 1));
    // A reading of 140 has to count as hot, not as missing. Dropped as implausible, it would make
    // the temperature unknown and hand the fans to macOS just when they need maximum speed.
    pin("node:cpu", 140);
    pin("node:gpu", 140);
    run(8);
    FanHelperStatus s = status();
    EXPECT_EQ(s.reason, "protection");
    EXPECT_FALSE(*s.temperatureUnknown);
    EXPECT_EQ(fan(0).target, 6800);
}

TEST_F(Service, LostTemperaturesHandTheFansToMacOSAfterTheGrace) {
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    ASSERT_EQ(fan(0).mode, 1);
    // The keys come from the service's own readings, so the sensors it uses on this model can be
    // silenced without being named here. One left answering could keep the temperature known.
    std::vector<std::string> keys;
    for (const auto& [key, value] : service().thermal().cpu) keys.push_back(key);
    for (const auto& [key, value] : service().thermal().gpu) keys.push_back(key);
    for (const std::string& key : keys) fault(key, sim::KeyFault{});
    run(8);
    FanHelperStatus s = status();
    EXPECT_TRUE(*s.temperatureUnknown);
    EXPECT_EQ(s.message, "macOS controls the fans · CPU/GPU temperature unavailable");
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_EQ(fan(1).mode, 0);
}

TEST_F(Service, AnotherControllerIsNamedAndLeftAlone) {
    service().tick(true);
    processes = {{"TG Pro", 501}};
    mac([](sim::SimulatedMac& m) { return m.forceForeign(0, 3000); });
    // From here on each recorded write has to carry the foreign flag; one without it would mean
    // that the service wrote against the other controller. The policy set next is kept in the
    // service but not applied.
    clearWrites();
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    EXPECT_EQ(service().external(), "TG Pro");
    EXPECT_EQ(status().message, "External fan control · switch TG Pro to automatic");
    EXPECT_EQ(status().externalController, "TG Pro");
    EXPECT_FALSE(markerExists());
    for (const auto& entry : writes()) EXPECT_TRUE(entry.foreign) << entry.key;
}

// Only root runs the real updater: a user's process of that name does not stop the daemon.
TEST_F(Service, OnlyARootUpdaterMakesTheDaemonStandBack) {
    struct Case {
        uid_t user;
        std::optional<std::string> external;
        bool owned;
    };
    // Both cases have the same process name and the same forced fan; only the user differs. For
    // 501 no controller is recognised and the service takes ownership, for 0 it names the updater
    // and owns nothing.
    for (Case c : {Case{501, std::nullopt, true}, Case{0, std::string(FanService::updateController), false}}) {
        service().tick(true);
        processes = {{"OstrelUpdater", c.user}};
        mac([](sim::SimulatedMac& m) { return m.forceForeign(0, 3000); });
        run(2);
        EXPECT_EQ(service().external(), c.external) << c.user;
        EXPECT_EQ(service().owned(), c.owned) << c.user;
        if (c.external) {
            EXPECT_EQ(status().message, "Ostrel is updating");
        }
        // Ends the forced state and allows three passes, so that ownership from the first case
        // does not reach the second.
        mac([](sim::SimulatedMac& m) { return m.forceForeign(0, std::nullopt); });
        run(3);
    }
}

TEST_F(Service, ValidMaxTransferHoldsEveryFanAtMaximum) {
    // No policy is set in this test, so the transfer alone must bring both fans to maximum, and
    // its end returns them to the system.
    transfer = true;
    run(2);
    FanHelperStatus s = status();
    EXPECT_TRUE(*s.updateMaximumPinned);
    EXPECT_TRUE(s.safetyBoost);
    EXPECT_EQ(s.message, "Update cooling protection · Max retained");
    EXPECT_EQ(fan(0).target, 6800);
    EXPECT_EQ(fan(1).target, 6800);
    transfer = false;
    run(3);
    EXPECT_EQ(fan(0).mode, 0);
}

TEST_F(Service, FailingFanReadingsReleaseOwnedFansAfterTheGrace) {
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    ASSERT_EQ(fan(0).mode, 1);
    // Only fan 1 fails, yet both fans are released, since the service does not go on controlling
    // on partial readings. Three failed passes are within the grace, seven are past it.
    fault("F1Ac", sim::KeyFault{});
    run(3);
    EXPECT_EQ(service().lastError(), "Fan 1 readings are unavailable");
    EXPECT_EQ(fan(0).mode, 1); // still within the grace
    run(4);
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_EQ(fan(1).mode, 0);
    // The hand-back resets this key too, not just the mode of each fan.
    EXPECT_EQ(*service().device().read("Ftst"), 0);
    EXPECT_EQ(status().commandError, "Fan 1 readings are unavailable");
}

class RefusingMac : public Service {
protected:
    // Static for the base constructor's sake; the profile describes a machine that never enters
    // manual mode.
    static sim::MachineProfile refusing() {
        sim::MachineProfile profile = sim::MachineProfile::named("mac14-5");
        profile.manualEntry = sim::ManualEntry::never;
        return profile;
    }
    RefusingMac() : Service(refusing()) {}
};

TEST_F(RefusingMac, StandsBackForAMinuteThenRetries) {
    service().setPolicy(FanPolicy::fixed(60, 1));
    run(5);
    EXPECT_EQ(service().lastError(), FanService::refusalMessage);
    EXPECT_EQ(fan(0).mode, 0);
    // The refusal falls within the first five passes. At a pass a second, 30 more end inside the
    // 60-second window, and another 31 bring it to 61, just past its end.
    run(30);
    EXPECT_EQ(status().reason, "system");                         // the window still holds
    EXPECT_EQ(status().commandError, FanService::refusalMessage); // and says why
    run(31);
    EXPECT_EQ(status().reason, "fixed"); // tried again after 60 s
    // A different policy is tried at once.
    run(5);
    // The passes before this have met a refusal again, but the window belongs to the refused
    // policy of 60, so 70 need not wait for it to end.
    service().setPolicy(FanPolicy::fixed(70, 1));
    EXPECT_EQ(status().reason, "fixed");
}

TEST_F(Service, OnlyOurOwnMarkerIsAdopted) {
    { std::ofstream(marker()) << "something else\n"; }
    // A file at the marker's path is not enough: its content has to be what claim() writes, or the
    // service would release fans it never held.
    EXPECT_FALSE(service().owned());
    fs::remove(marker());
}

TEST_F(Service, AMarkerLeftByAnEarlierInstanceIsAdoptedAndCleared) {
    {
        // Plays the earlier instance: it puts fan 0 in manual mode, claims the marker and goes
        // away without releasing either.
        SMCFanDevice device;
        device.setManual({{0, 3000}}, device.readFans(), {});
        RecoveryOwnershipMarker(marker()).claim();
    }
    machine.advance(0.5);
    EXPECT_TRUE(service().owned());
    // The new instance must also know that the unlock is in place, though it did not make it
    // itself.
    EXPECT_TRUE(service().device().unlockedFtst());
    service().tick(true);
    EXPECT_EQ(fan(0).mode, 0);
    run(1);
    EXPECT_FALSE(markerExists());
    EXPECT_FALSE(service().owned());
}

class IntelMac : public Service {
protected:
    IntelMac() : Service(sim::MachineProfile::named("macbookpro16-1-intel")) {}
};

// A restarted daemon that adopts the marker but cannot read the fans from its first tick still hands
// every fan back after the grace: by the SMC's fan count, or every index when even that is gone.
TEST_F(IntelMac, AnAdoptedMarkerWithUnreadableFansHandsEveryFanBack) {
    // With F1Ac lost the fan count can still be read, with FNum lost it cannot, so the two rounds
    // take the two ways of finding which fans to release.
    for (const char* lost : {"F1Ac", "FNum"}) {
        {
            SMCFanDevice device;
            device.setManual({{0, 3000}, {1, 3000}}, device.readFans(), {});
            RecoveryOwnershipMarker(marker()).claim();
        }
        machine.advance(0.5);
        ASSERT_EQ(fan(1).mode, 1);
        fault(lost, sim::KeyFault{});
        // The restart comes after the fault, so the new instance has no good reading of its own to
        // fall back on.
        restart();
        ASSERT_TRUE(service().owned());
        run(8);
        EXPECT_FALSE(fan(0).manual) << lost;
        EXPECT_FALSE(fan(1).manual) << lost;
        EXPECT_EQ(mac([](sim::SimulatedMac& m) { return m.keyValue("FS! "); }), 0) << lost;
        // The second round needs working keys and no marker, as its own setup reads the fans and
        // claims again.
        fault(lost, std::nullopt);
        fs::remove(marker());
    }
}

TEST_F(Service, SleepHandsBackAndWakeTicksAtOnce) {
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    // The hand-back has to be complete when this returns, since no pass follows during sleep; the
    // checks therefore come without a run() between.
    service().willSleep();
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(status().message, "macOS controls the fans while the Mac sleeps");
    run(2);
    EXPECT_EQ(fan(0).mode, 0); // no pass while asleep
    service().didWake();
    service().queue().sync([] {});
    EXPECT_FALSE(service().sleeping());
    EXPECT_TRUE(markerExists());
    // The policy outlives the sleep, so the wake claims the marker again without a new request
    // from a client.
    EXPECT_EQ(service().policy(), FanPolicy::fixed(50, 1));
}

TEST_F(Service, SleepWithUnreadableFansStillWritesModeZero) {
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    fault("FNum", sim::KeyFault{});
    service().willSleep();
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_EQ(fan(1).mode, 0);
    // Mode 0 is written without a reading, but nothing confirms it, so the service keeps its
    // ownership.
    EXPECT_TRUE(service().owned());
}

TEST_F(Service, ShutdownHandsBackAndClearsTheMarker) {
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    // True stands for a confirmed hand-back, after which no marker is left for a later instance.
    EXPECT_TRUE(service().shutdown());
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_FALSE(markerExists());
}

TEST_F(Service, ShutdownWithUnreadableFansStillWritesModeZeroAndFails) {
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    fault("FNum", sim::KeyFault{});
    EXPECT_FALSE(service().shutdown()); // 20 attempts, none of which could confirm the hand-back
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_EQ(fan(1).mode, 0);
    EXPECT_TRUE(markerExists()); // adopted by the next instance
}

TEST_F(Service, ShutdownLeavesAnotherControllersFansAlone) {
    service().tick(true);
    processes = {{"Macs Fan Control", 501}};
    mac([](sim::SimulatedMac& m) { return m.forceForeign(0, 3000); });
    // The service holds no fans here, so there is nothing to confirm and the shutdown succeeds,
    // with fan 0 still forced by the other program.
    EXPECT_TRUE(service().shutdown());
    EXPECT_EQ(fan(0).mode, 1);
}

TEST_F(Service, ExplicitRestoreTakesBackFansLeftForced) {
    service().tick(true);
    {
        // Forces fan 1 without claiming the marker, so nothing tells the service that a fan is
        // left over. The explicit restore has to release it all the same.
        SMCFanDevice device;
        device.setManual({{1, 3000}}, device.readFans(), {});
    }
    machine.advance(0.5);
    service().restoreSystemExplicitly();
    EXPECT_EQ(fan(1).mode, 0);
    EXPECT_EQ(status().policy, FanPolicy::system);
}

class FanlessMac : public Service {
protected:
    FanlessMac() : Service(sim::MachineProfile::named("mac14-2-fanless")) {}
};

TEST_F(FanlessMac, ReportsPassiveMonitoringWhateverThePolicy) {
    // The policy is taken without error, but with no fan to hold the service claims no marker.
    service().setPolicy(FanPolicy::fixed(50, 1));
    FanHelperStatus s = status();
    EXPECT_FALSE(s.supported);
    EXPECT_EQ(s.fanCountReported, 0);
    EXPECT_EQ(s.message, "Passive monitoring · this Mac has no controllable fans");
    EXPECT_FALSE(markerExists());
}

} // namespace
} // namespace ostrel
