/*
 * Drives the fan writer and the thermal sampler against an in-process simulated Mac. A fixture
 * builds the machine for a profile; a test then opens a device on it, acts through the device and
 * checks the outcome, often on the machine itself by fan state, write log and call counters.
 * Faults set on single keys produce failing reads, and simulated time is moved by hand so that a
 * write can take effect. Later fixtures swap the profile to cover an Intel Mac and one without
 * fans.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FanControlCore/FanControlError.hpp"
#include "FanSMC/SMCFanDevice.hpp"
#include "FanSMC/ThermalSampler.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

using ::testing::HasSubstr;

class FanDevice : public ::testing::Test {
protected:
    explicit FanDevice(const char* profile = "mac14-5") : machine(profile) {}

    // Returns by value, so a test works on copies and holds no reference into the machine after
    // the call.
    template <typename F>
    auto mac(F&& f) {
        return machine.withMachine(std::forward<F>(f));
    }
    sim::FanView fan(std::size_t index) {
        return mac([&](sim::SimulatedMac& m) { return m.fan(index); });
    }
    void fault(const std::string& key, std::optional<sim::KeyFault> f) {
        mac([&](sim::SimulatedMac& m) { return m.setFault(key, f); });
    }
    void pin(const std::string& name, std::optional<double> celsius) {
        mac([&](sim::SimulatedMac& m) { return m.pinTemperature(name, celsius); });
    }
    std::vector<std::string> writtenKeys() {
        std::vector<std::string> keys;
        for (const auto& entry : mac([](sim::SimulatedMac& m) { return m.writeLog(); })) {
            if (entry.accepted) keys.push_back(entry.key);
        }
        return keys;
    }
    // Gives an empty string when nothing is thrown, so a comparison with a message also fails if
    // the call succeeds. Exceptions other than FanControlError pass through and fail the test.
    std::string failure(const std::function<void()>& work) {
        try {
            work();
        } catch (const FanControlError& error) {
            return error.message();
        }
        return "";
    }

    // Built before the test body runs and destroyed after it, so a device made in the body finds
    // this machine and is gone before it.
    sim::testing::InProcessMachine machine;
};

TEST_F(FanDevice, ReadsEveryFanWithTheVerifiedFloorOfThisModel) {
    SMCFanDevice device;
    EXPECT_EQ(device.model(), "Mac14,5");
    EXPECT_FALSE(device.isIntel());
    auto fans = device.readFans();
    ASSERT_EQ(fans.size(), 2u);
    for (std::int64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(fans[i].id, i);
        EXPECT_EQ(fans[i].minimum, 2317);
        EXPECT_EQ(fans[i].maximum, 6800);
        // The floor for control is 1700, below the 2317 the fan itself reports as its minimum.
        EXPECT_EQ(fans[i].controlMinimum, 1700.0);
        EXPECT_EQ(fans[i].mode, 0);
    }
}

TEST_F(FanDevice, ReadingFailuresNameTheFan) {
    SMCFanDevice device;
    fault("F1Ac", sim::KeyFault{});
    EXPECT_EQ(failure([&] { device.readFans(); }), "Fan 1 readings are unavailable");
    // F1Ac has to answer again first, so that the next failure can be due to the count alone.
    fault("F1Ac", std::nullopt);
    fault("FNum", sim::KeyFault{});
    EXPECT_EQ(failure([&] { device.readFans(); }), "Fan count is unavailable");
}

TEST_F(FanDevice, ManualWritesUnlockOnceAndReportFansOutsideTheReading) {
    SMCFanDevice device;
    auto fans = device.readFans();
    // Fan 3 does not exist: the other fan is still written, then the call fails naming it.
    EXPECT_EQ(failure([&] {
                  device.setManual({{0, 1699}, {3, 3000}}, fans, {});
              }),
              "Fan write failed: fan3: target outside limits");
    EXPECT_TRUE(device.unlockedFtst());
    machine.advance(0.5);
    EXPECT_TRUE(fan(0).manual);
    EXPECT_EQ(fan(0).target, 1699);
    EXPECT_THAT(writtenKeys(), ::testing::Contains("Ftst"));

    // Within 2 rpm of the target nothing is written; 1702.5 is.
    fans = device.readFans();
    mac([](sim::SimulatedMac& m) {
        m.clearWriteLog();
        return 0;
    });
    // The target is 1699: 1701 is exactly 2 away and is skipped, 1702.5 is 3.5 away. The second
    // write touches F0Tg alone because the fan is already manual and unlocked.
    device.setManual({{0, 1701}}, fans, {});
    EXPECT_TRUE(writtenKeys().empty());
    device.setManual({{0, 1702.5}}, fans, {});
    EXPECT_EQ(writtenKeys(), std::vector<std::string>{"F0Tg"});
    // NaN counts as outside the limits, with the same message as a fan that does not exist.
    EXPECT_EQ(failure([&] {
                  device.setManual({{1, std::nan("")}}, fans, {});
              }),
              "Fan write failed: fan1: target outside limits");
}

TEST_F(FanDevice, HandBackKeepsTheUnlockWhileAnotherFanIsForced) {
    SMCFanDevice device;
    device.setManual({{0, 3000}, {1, 3000}}, device.readFans(), {});
    machine.advance(0.5);
    // Fan 1 is still forced, so the unlock has to stay; it is cleared once the last forced fan is
    // handed back below.
    device.setSystem(std::vector<std::int64_t>{0});
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_EQ(fan(1).mode, 1);
    EXPECT_TRUE(device.unlockedFtst());
    device.setSystem(std::nullopt);
    EXPECT_EQ(fan(1).mode, 0);
    EXPECT_FALSE(device.unlockedFtst());
    EXPECT_EQ(*device.read("Ftst"), 0);
}

TEST_F(FanDevice, UnreadHandBackWritesModeZeroForEveryKnownFan) {
    SMCFanDevice device;
    device.setManual({{0, 3000}, {1, 3000}}, device.readFans(), {});
    machine.advance(0.5);
    // Without the count setSystem cannot read the fans and throws. setSystemUnread takes the ids
    // from the caller and so works without a reading.
    fault("FNum", sim::KeyFault{});
    EXPECT_THROW(device.setSystem(std::nullopt), FanControlError);
    device.setSystemUnread({0, 1});
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_EQ(fan(1).mode, 0);
    EXPECT_FALSE(device.unlockedFtst());
}

TEST_F(FanDevice, KeyInformationIsAskedForOncePerConnection) {
    SMCFanDevice device;
    auto counts = [&] { return mac([](sim::SimulatedMac& m) { return m.smcCallCounts(); }); };
    device.readFans();
    const sim::SMCCallCounts first = counts();
    device.readFans();
    const sim::SMCCallCounts second = counts();
    EXPECT_EQ(second.keyInfo, first.keyInfo);
    EXPECT_EQ(second.read - first.read, 1u + 2 * 3); // FNum, then mode, actual and target per fan

    // A failed read forgets the key, so the next one asks for its information again.
    fault("F0Ac", sim::KeyFault{sim::FaultKind::errorResult, "ui16", 2, true});
    EXPECT_THROW(device.readFans(), FanControlError);
    fault("F0Ac", std::nullopt);
    device.readFans();
    // The increase spans both the failed and the recovered reading: F0Ac alone is looked up again.
    EXPECT_EQ(counts().keyInfo, second.keyInfo + 1);

    // A new connection, and a wake, start from nothing.
    fault("FNum", sim::KeyFault{});
    // The fault on FNum is what makes the device replace its connection; it is cleared right after
    // so that the count below covers a normal first reading.
    device.reconnectIfNeeded();
    fault("FNum", std::nullopt);
    const sim::SMCCallCounts reconnected = counts();
    device.readFans();
    // Eleven keys: FNum, and for both fans mode, actual, target, minimum and maximum.
    EXPECT_EQ(counts().keyInfo - reconnected.keyInfo, 1u + 2 * 5);
    device.forgetAfterWake();
    const sim::SMCCallCounts woken = counts();
    EXPECT_EQ(device.type("F1Mx"), "flt ");
    EXPECT_EQ(device.type("F1Mx"), "flt ");
    EXPECT_EQ(counts().keyInfo - woken.keyInfo, 1u);
}

// The limits are fixed for a connection: read with its first reading, and again on a new connection
// and after a wake, where a key that no longer answers shows.
TEST_F(FanDevice, LimitsAreReadOncePerConnectionAndAgainAfterReconnectAndWake) {
    SMCFanDevice device;
    auto reads = [&](const char* key) { return mac([&](sim::SimulatedMac& m) { return m.keyReads(key); }); };
    const double maximum = device.readFans()[0].maximum;
    device.readFans();
    EXPECT_EQ(reads("F0Mn"), 1u);
    EXPECT_EQ(reads("F1Mx"), 1u);

    fault("F0Mx", sim::KeyFault{sim::FaultKind::notANumber});
    EXPECT_EQ(device.readFans()[0].maximum, maximum); // the connection's limits
    fault("FNum", sim::KeyFault{});
    device.reconnectIfNeeded();
    fault("FNum", std::nullopt);
    EXPECT_EQ(failure([&] { device.readFans(); }), "Fan 0 readings are unavailable");
    fault("F0Mx", std::nullopt);
    device.readFans();
    // The failed reading stopped at fan 0, so F1Mx has been read once per connection: two in all.
    EXPECT_EQ(reads("F1Mx"), 2u);

    fault("F1Mn", sim::KeyFault{sim::FaultKind::absent});
    device.readFans();
    device.forgetAfterWake();
    EXPECT_EQ(failure([&] { device.readFans(); }), "Fan 1 readings are unavailable");
    fault("F1Mn", std::nullopt);
    EXPECT_EQ(device.readFans()[1].maximum, maximum);
    // One read for each of the first connection, the reconnect and the wake. The reading that
    // failed on F1Mn did not get as far as F1Mx.
    EXPECT_EQ(reads("F1Mx"), 3u);
}

// Within a pass "FNum" is read once, and a hand-back uses the pass's reading until something is
// written: then the fans are read again, so a fan forced in the same pass is handed back too.
TEST_F(FanDevice, APassReadsTheCountOnceAndNeverHandsBackFromAnOutdatedReading) {
    SMCFanDevice device;
    auto reads = [&](const char* key) { return mac([&](sim::SimulatedMac& m) { return m.keyReads(key); }); };
    auto total = [&] { return mac([](sim::SimulatedMac& m) { return m.smcCallCounts().total(); }); };
    device.readFans();
    {
        const SMCFanDevice::Pass pass(device);
        const auto count = reads("FNum");
        // This check and the reading that follows share one read of FNum.
        device.reconnectIfNeeded();
        const std::vector<ControlledFan> fans = device.readFans();
        EXPECT_EQ(reads("FNum") - count, 1u);

        const auto before = total();
        device.setSystem(std::nullopt); // nothing forced: no call at all
        EXPECT_EQ(total(), before);

        // This write makes `fans` outdated, since it shows fan 0 as system controlled. The
        // hand-back must read the fan again or it would leave it forced.
        device.setManual({{0, 3000}}, fans, {});
        machine.advance(0.5);
        ASSERT_EQ(fan(0).mode, 1);
        device.setSystem(std::nullopt);
        EXPECT_EQ(fan(0).mode, 0);
        EXPECT_FALSE(device.unlockedFtst());
        EXPECT_EQ(reads("FNum") - count, 1u);
    }
    const auto count = reads("FNum");
    device.readFans();
    device.readFans();
    EXPECT_EQ(reads("FNum") - count, 2u); // outside a pass every reading asks
}

TEST_F(FanDevice, HoldMaximumConfirmsEveryFanAtItsMaximum) {
    SMCFanDevice device;
    // holdMaximum throws when it gets no confirmation, so returning is itself part of the check.
    device.holdMaximum(3);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(fan(i).mode, 1);
        EXPECT_EQ(fan(i).target, 6800);
    }
}

class IntelDevice : public FanDevice {
protected:
    IntelDevice() : FanDevice("macmini8-1-intel") {}
};

// "flt " fan keys, F<i>Md and no force mask: the mode key alone takes the fan and gives it back.
TEST_F(IntelDevice, FloatFanKeysAndTheModeKeyWithoutAForceMask) {
    SMCFanDevice device;
    EXPECT_TRUE(device.isIntel());
    auto fans = device.readFans();
    ASSERT_EQ(fans.size(), 1u);
    EXPECT_EQ(device.type("F0Tg"), "flt ");
    EXPECT_FALSE(device.type("FS! "));
    device.setManual({{0, 3000}}, fans, {});
    // Five simulated seconds let the fan run up to its target, within 1 rpm.
    machine.advance(5);
    EXPECT_EQ(fan(0).mode, 1);
    EXPECT_NEAR(fan(0).actual, 3000, 1);
    device.setSystem(std::nullopt);
    EXPECT_EQ(fan(0).mode, 0);
    // Take the mode, set the target, give the mode back: three writes and no Ftst unlock among
    // them.
    EXPECT_EQ(writtenKeys(), (std::vector<std::string>{"F0Md", "F0Tg", "F0Md"}));
}

class FanlessDevice : public FanDevice {
protected:
    FanlessDevice() : FanDevice("mac14-2-fanless") {}
};

// An empty list of fans must not pass as "every fan confirmed".
TEST_F(FanlessDevice, HoldMaximumNeverConfirmsWithoutFans) {
    SMCFanDevice device;
    EXPECT_TRUE(device.readFans().empty());
    EXPECT_EQ(failure([&] { device.holdMaximum(0.2); }), "Fans did not confirm maximum speed");
}

class Sampler : public FanDevice {};

TEST_F(Sampler, DiscoversTheModelsSensorsAndAdmitsReadingsByRange) {
    SMCFanDevice device;
    ThermalSampler sampler(device);
    ASSERT_FALSE(sampler.cpuKeys().empty());
    ASSERT_FALSE(sampler.gpuKeys().empty());
    EXPECT_TRUE(std::is_sorted(sampler.cpuKeys().begin(), sampler.cpuKeys().end()));
    const std::string key = sampler.cpuKeys().front();

    struct Case {
        double pinned;
        std::optional<double> expected;
    };
    // Above the range a sensor is hot, not missing: it enters at the top of the range.
    for (Case c : {Case{19.9, std::nullopt}, Case{20, 20.0}, Case{125, 125.0}, Case{131, 125.0}}) {
        pin(key, c.pinned);
        ThermalSnapshot snapshot = sampler.sample(false);
        auto found = snapshot.cpu.find(key);
        std::optional<double> got = found == snapshot.cpu.end() ? std::nullopt : std::optional<double>(found->second);
        if (c.expected) {
            ASSERT_TRUE(got) << c.pinned;
            EXPECT_NEAR(*got, *c.expected, 1e-3) << c.pinned;
        } else {
            EXPECT_FALSE(got) << c.pinned;
        }
        // sample(false) leaves `other` empty; extras such as the battery come with sample(true).
        EXPECT_TRUE(snapshot.other.empty());
    }
    fault(key, sim::KeyFault{sim::FaultKind::notANumber});
    EXPECT_EQ(sampler.sample(false).cpu.count(key), 0u);
}

TEST_F(Sampler, ExtrasAndNamedSensorsGoToOther) {
    SMCFanDevice device;
    ThermalSampler sampler(device);
    pin("battery", 30.05);
    ThermalSnapshot snapshot = sampler.sample(true);
    ASSERT_EQ(snapshot.other.count(std::string(ThermalSampler::batteryKey())), 1u);
    EXPECT_NEAR(snapshot.other[std::string(ThermalSampler::batteryKey())], 30.05, 0.01);

    ThermalSnapshot named = sampler.sample(false);
    const std::string cpuKey = sampler.cpuKeys().front();
    const double before = named.cpu[cpuKey];
    // Moves the sensor to 70 so that a second read would be noticed: the value in `named` must
    // stay as it was.
    pin(cpuKey, 70);
    // Three cases at once: a key already held, a name that is not four characters long and a
    // battery sensor the sample left out.
    sampler.read({cpuKey, "TOOLONG", std::string(ThermalSampler::batteryKey())}, named);
    EXPECT_EQ(named.cpu[cpuKey], before); // already held: not read again
    EXPECT_EQ(named.other.count(cpuKey), 0u);
    EXPECT_EQ(named.other.count("TOOLONG"), 0u);
    EXPECT_EQ(named.other.count(std::string(ThermalSampler::batteryKey())), 1u);
}

TEST_F(Sampler, ANamedSensorCostsOneSMCCall) {
    SMCFanDevice device;
    ThermalSampler sampler(device);
    auto total = [&] { return mac([](sim::SimulatedMac& m) { return m.smcCallCounts().total(); }); };
    for (int pass = 0; pass < 2; ++pass) {
        ThermalSnapshot snapshot;
        const auto before = total();
        sampler.read({"TaLP"}, snapshot);
        EXPECT_EQ(snapshot.other.count("TaLP"), 1u);
        // The total counts key information too, so one call even on the first pass means the
        // sampler already knew the key's type.
        EXPECT_EQ(total() - before, 1u) << pass;
    }
}

} // namespace
} // namespace ostrel
