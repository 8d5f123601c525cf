/*
 * Exercises the fan mode, target and unlock calls against a simulated Mac, judging each by its
 * returned status and by what the SMC side logged. A test plants faults or fixed key values, makes
 * the calls, then compares the write log. The log separates two kinds of refusal: a call stopped
 * beforehand leaves no entry, while a write turned down by the machine leaves one with `accepted`
 * false. The Intel fixture repeats the approach on a profile with other key names and encodings
 * and a force mask shared by the fans.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "CFanControl/CFanControl.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

using sim::FaultKind;
using sim::KeyFault;

// One simulated Mac, one open connection, and views of what reached the SMC.
class FanWriters : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with its own machine and
    // log; the parameter lets a derived fixture pick another profile.
    explicit FanWriters(const char* profile = "mac14-5") : machine(profile) {}
    // A fatal failure here skips the test body, and TearDown runs even after a failed assertion,
    // so the connection is closed on every path.
    void SetUp() override { ASSERT_EQ(tq_smc_open(&connection), ioreturn::kSuccess); }
    void TearDown() override { tq_smc_close(connection); }

    template <typename F>
    auto mac(F&& f) {
        return machine.withMachine(std::forward<F>(f));
    }
    // Returns a copy taken at this moment, so a test that writes again must call it again to see
    // the new entries.
    std::vector<sim::WriteLogEntry> writes() {
        return mac([](sim::SimulatedMac& m) { return m.writeLog(); });
    }
    // Counts SMC calls, which also reveals reads that the write log would not show.
    std::uint64_t calls() {
        return mac([](sim::SimulatedMac& m) { return m.smcCalls(); });
    }
    void fault(const char* key, KeyFault f) {
        mac([&](sim::SimulatedMac& m) { return m.setFault(key, f); });
    }
    // Despite the name of the simulator call, the tests use it to fix mode keys and the force
    // mask.
    void hold(const char* key, double value) {
        mac([&](sim::SimulatedMac& m) { return m.pinTemperature(key, value); });
    }
    // Two digits for each byte in the order sent, so byte order shows in the text: 0x0f then 0xa1
    // gives "0fa1". The buffer holds two digits and the terminator.
    static std::string hex(const std::vector<std::uint8_t>& bytes) {
        std::string out;
        char buffer[3];
        for (auto b : bytes) {
            std::snprintf(buffer, sizeof(buffer), "%02x", b);
            out += buffer;
        }
        return out;
    }

    sim::testing::InProcessMachine machine;
    std::uint32_t connection = 0;
};

class IntelFanWriters : public FanWriters {
protected:
    IntelFanWriters() : FanWriters("macbookpro16-1-intel") {}
};

// The first two keys get another type, while "Ftst" is declared as "ui8 " with 2 bytes, although
// an unlock writes a single byte. Only the target call has its exact error pinned; the other two
// may fail with any status.
TEST_F(FanWriters, KeysOfAnotherTypeAreRefusedBeforeAnythingIsWritten) {
    fault("F0md", KeyFault{FaultKind::wrongType, "ui16", 2});
    fault("F1Tg", KeyFault{FaultKind::wrongType, "ui16", 2});
    fault("Ftst", KeyFault{FaultKind::wrongType, "ui8 ", 2});
    EXPECT_NE(ov_set_mode(connection, 0, 1), ioreturn::kSuccess);
    EXPECT_EQ(ov_set_target(connection, 1, 2000), ioreturn::kBadArgument);
    EXPECT_NE(ov_unlock(connection), ioreturn::kSuccess);
    EXPECT_TRUE(writes().empty());
}

TEST_F(FanWriters, EveryWriteGoesToAFanKey) {
    ASSERT_EQ(ov_unlock(connection), ioreturn::kSuccess);
    machine.advance(0.5);
    for (std::int32_t fan : {0, 1}) {
        EXPECT_EQ(ov_set_mode(connection, fan, 1), ioreturn::kSuccess);
        EXPECT_EQ(ov_set_target(connection, fan, 3000), ioreturn::kSuccess);
        EXPECT_EQ(ov_set_mode(connection, fan, 0), ioreturn::kSuccess);
    }
    EXPECT_EQ(ov_reset_unlock(connection), ioreturn::kSuccess);
    auto log = writes();
    // One unlock, three writes for each of two fans and one reset make 1 + 2 × 3 + 1 = 8, so an
    // extra or dropped write fails here before the keys are looked at.
    ASSERT_EQ(log.size(), 8u);
    for (const auto& entry : log) {
        EXPECT_TRUE(entry.key == "Ftst" || entry.key == "F0md" || entry.key == "F1md" || entry.key == "F0Tg" ||
                    entry.key == "F1Tg")
            << entry.key;
        EXPECT_TRUE(entry.accepted) << entry.key;
    }
}

TEST_F(FanWriters, RefusedWriteIsAnError) {
    // Without "Ftst" this firmware refuses manual mode.
    EXPECT_EQ(ov_set_mode(connection, 0, 1), ioreturn::kError);
    // The single entry shows that the attempt did reach the SMC and was turned down there, not
    // stopped by an argument check.
    auto log = writes();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].accepted);
}

TEST_F(FanWriters, FanIndexOutsideZeroToSevenIsRefusedWithoutSMCAccess) {
    std::int32_t mode = 0;
    // Taken after SetUp has opened the connection, so only calls made by this test can change the
    // count.
    std::uint64_t before = calls();
    // 8 is the first index past the range and -1 the nearest below it, so both bounds are tested.
    for (std::int32_t fan : {8, -1}) {
        EXPECT_EQ(ov_mode(connection, fan, &mode), ioreturn::kBadArgument);
        EXPECT_EQ(ov_set_mode(connection, fan, 1), ioreturn::kBadArgument);
        EXPECT_EQ(ov_intel_mode(connection, fan, &mode), ioreturn::kBadArgument);
        EXPECT_EQ(ov_intel_set_mode(connection, fan, 1), ioreturn::kBadArgument);
        EXPECT_EQ(ov_set_target(connection, fan, 2000), ioreturn::kBadArgument);
    }
    // The same promise covers a mode other than 0 or 1 and a null result pointer, even with a
    // valid fan.
    EXPECT_EQ(ov_set_mode(connection, 0, 2), ioreturn::kBadArgument);
    EXPECT_EQ(ov_intel_set_mode(connection, 0, 2), ioreturn::kBadArgument);
    EXPECT_EQ(ov_mode(connection, 0, nullptr), ioreturn::kBadArgument);
    EXPECT_EQ(calls(), before);
}

TEST_F(FanWriters, UnlockThenManualModeAndTarget) {
    ASSERT_EQ(ov_unlock(connection), ioreturn::kSuccess);
    ASSERT_EQ(ov_set_mode(connection, 1, 1), ioreturn::kSuccess);
    std::int32_t mode = 0;
    ASSERT_EQ(ov_mode(connection, 1, &mode), ioreturn::kSuccess);
    EXPECT_EQ(mode, 1);
    ASSERT_EQ(ov_set_target(connection, 1, 1234.6), ioreturn::kSuccess);
    ASSERT_EQ(ov_reset_unlock(connection), ioreturn::kSuccess);
    ASSERT_EQ(ov_reset_unlock(connection), ioreturn::kSuccess); // written even when already 0

    // The expected bytes come from the float nearest to 1234.6, so the target must be narrowed to
    // a float without being rounded to a whole rpm. memcpy keeps the host's byte order, which has
    // to match the key's little-endian order.
    float expected = 1234.6f;
    std::vector<std::uint8_t> floatBytes(4);
    std::memcpy(floatBytes.data(), &expected, 4);
    auto log = writes();
    // Unlock, mode, target and two resets: the second reset must appear as a write of its own.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].key, "Ftst");
    EXPECT_EQ(hex(log[0].bytes), "01");
    EXPECT_EQ(log[1].key, "F1md");
    EXPECT_EQ(log[2].key, "F1Tg");
    EXPECT_EQ(log[2].bytes, floatBytes);
    EXPECT_EQ(hex(log[3].bytes), "00");
    EXPECT_EQ(hex(log[4].bytes), "00");
    for (const auto& entry : log) EXPECT_TRUE(entry.accepted) << entry.key;
}

// The accepted range is 0 to 16383 inclusive. 16383 is the float 0x467ffc00, logged as 00 fc 7f
// 46. Negative zero compares equal to 0 and is accepted, but must be sent as plain zero; a bare
// cast would leave the sign bit as 00000080. NaN compares false with every bound, so a check
// written only as "too low or too high" would let it through.
TEST_F(FanWriters, TargetSpeedLimits) {
    struct Case {
        double rpm;
        std::int32_t status;
        const char* bytes; // the written float, little-endian; nullptr when nothing is written
    } cases[] = {
        {16383, ioreturn::kSuccess, "00fc7f46"},
        {-0.0, ioreturn::kSuccess, "00000000"},
        {16383.5, ioreturn::kBadArgument, nullptr},
        {-1, ioreturn::kBadArgument, nullptr},
        {std::numeric_limits<double>::infinity(), ioreturn::kBadArgument, nullptr},
        {std::numeric_limits<double>::quiet_NaN(), ioreturn::kBadArgument, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rpm);
        // The cases share one machine, so the log is emptied to make the count below belong to
        // this case alone.
        mac([](sim::SimulatedMac& m) {
            m.clearWriteLog();
            return 0;
        });
        EXPECT_EQ(ov_set_target(connection, 0, c.rpm), c.status);
        auto log = writes();
        ASSERT_EQ(log.size(), c.bytes ? 1u : 0u);
        if (c.bytes) {
            EXPECT_EQ(hex(log[0].bytes), c.bytes);
        }
    }
}

TEST_F(FanWriters, KeysWithTheWrongShapeAreUnsupportedOrRefused) {
    KeyFault wideMode{FaultKind::wrongSize};
    wideMode.size = 2;
    KeyFault modeType{FaultKind::wrongType};
    modeType.type = "flag";
    modeType.size = 1;
    KeyFault target16{FaultKind::wrongType};
    target16.type = "ui16";
    target16.size = 2;
    fault("F0md", wideMode);
    fault("F1md", modeType);
    fault("F0Tg", target16);
    // 9 is a value no call here would report, so finding it unchanged below proves that a failed
    // read leaves the caller's variable alone.
    std::int32_t mode = 9;
    EXPECT_EQ(ov_mode(connection, 0, &mode), ioreturn::kUnsupported);
    EXPECT_EQ(ov_set_mode(connection, 1, 0), ioreturn::kUnsupported);
    EXPECT_EQ(mode, 9);
    EXPECT_EQ(ov_set_target(connection, 0, 2000), ioreturn::kBadArgument);
    EXPECT_TRUE(writes().empty());
}

// Opening a connection succeeds for an ordinary user; the refusal comes with the write. It is
// logged with that user's id, which shows that the SMC side made the decision.
TEST_F(FanWriters, NonRootWriterIsRefusedAndLogged) {
    machine.link().setUid(65534);
    std::uint32_t userConnection = 0;
    ASSERT_EQ(tq_smc_open(&userConnection), ioreturn::kSuccess);
    EXPECT_EQ(ov_set_target(userConnection, 0, 3000), ioreturn::kNotPrivileged);
    tq_smc_close(userConnection);
    auto log = writes();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uid, 65534u);
    EXPECT_FALSE(log[0].accepted);
    EXPECT_EQ(log[0].status, ioreturn::kNotPrivileged);
}

// The Intel target is a 16-bit count of quarter rpm, high byte first. 1234.6 × 4 = 4938.4 rounds
// to 4938, or 0x134a. 1000.125 × 4 = 4000.5 becomes 4001, or 0x0fa1; rounding halves to even would
// give 4000, or 0x0fa0.
TEST_F(IntelFanWriters, FpeTargetIsRoundedToQuarterRpmBigEndian) {
    ASSERT_EQ(ov_set_target(connection, 0, 1234.6), ioreturn::kSuccess);
    ASSERT_EQ(ov_set_target(connection, 1, 1000.125), ioreturn::kSuccess); // 4000.5 rounds away from zero
    auto log = writes();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(hex(log[0].bytes), "134a");
    EXPECT_EQ(hex(log[1].bytes), "0fa1");
}

// The general mode calls, not the ov_intel ones, must also find the key spelled "F0Md". Here a
// mode of 3 is reported as read, without being folded into 0 or 1.
TEST_F(IntelFanWriters, FirmwareWithOnlyTheUpperCaseModeKey) {
    std::int32_t mode = -1;
    ASSERT_EQ(ov_mode(connection, 1, &mode), ioreturn::kSuccess);
    EXPECT_EQ(mode, 3);
    ASSERT_EQ(ov_set_mode(connection, 0, 1), ioreturn::kSuccess);
    EXPECT_EQ(writes().at(0).key, "F0Md");
    EXPECT_EQ(ov_unlock(connection), ioreturn::kNotFound); // no "Ftst" on Intel
    // Still the one mode write from above: the failed unlock sent nothing.
    EXPECT_EQ(writes().size(), 1u);
}

// Bit n of the mask belongs to fan n, so for fan 0 the mask 0x0001 is set and 0x0002 is clear. A
// set bit turns a key value of 3 into 1, while a key value of 1 stands even with the bit clear.
// Values 2 and 4 are unsupported whatever the mask says. One source may be absent, but with both
// gone the call reports kNotFound.
TEST_F(IntelFanWriters, ModeCombinesTheModeKeyAndTheForceMask) {
    KeyFault absent{FaultKind::absent};
    struct Case {
        const char* name;
        std::optional<double> modeKey; // nullopt: absent
        std::optional<double> mask;    // nullopt: absent
        std::int32_t status;
        std::int32_t mode;
    } cases[] = {
        {"absent key, bit set", std::nullopt, 0x0001, ioreturn::kSuccess, 1},
        {"absent key, bit clear", std::nullopt, 0x0002, ioreturn::kSuccess, 0},
        {"3 with bit clear", 3, 0x0000, ioreturn::kSuccess, 3},
        {"3 with bit set", 3, 0x0001, ioreturn::kSuccess, 1},
        {"0 without a mask", 0, std::nullopt, ioreturn::kSuccess, 0},
        {"1", 1, 0x0000, ioreturn::kSuccess, 1},
        {"2", 2, 0x0000, ioreturn::kUnsupported, -1},
        {"4", 4, 0x0001, ioreturn::kUnsupported, -1},
        {"both absent", std::nullopt, std::nullopt, ioreturn::kNotFound, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting keeps a pinned value or an absent key of one case from leaking into the next.
        mac([](sim::SimulatedMac& m) {
            m.reset();
            return 0;
        });
        if (c.modeKey) hold("F0Md", *c.modeKey);
        else fault("F0Md", absent);
        if (c.mask) hold("FS! ", *c.mask);
        else fault("FS! ", absent);
        // A failing case expects -1 back, so the table also checks that an error leaves the output
        // untouched.
        std::int32_t mode = -1;
        EXPECT_EQ(ov_intel_mode(connection, 0, &mode), c.status);
        EXPECT_EQ(mode, c.mode);
    }
}

TEST_F(IntelFanWriters, SettingAModeWritesTheMaskOnlyWhenItChanges) {
    // Fan 0's bit is already set, so setting mode 1 needs the mode key alone.
    hold("FS! ", 0x0001);
    ASSERT_EQ(ov_intel_set_mode(connection, 0, 1), ioreturn::kSuccess);
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].key, "F0Md");

    mac([](sim::SimulatedMac& m) {
        m.reset();
        return 0;
    });
    // For fan 1 the bit is 1 << 1, giving 0x0002, and the mode key must be written before the
    // mask.
    ASSERT_EQ(ov_intel_set_mode(connection, 1, 1), ioreturn::kSuccess);
    auto log = writes();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].key, "F1Md");
    EXPECT_EQ(log[1].key, "FS! ");
    EXPECT_EQ(hex(log[1].bytes), "0002");
    std::int32_t mode = 0;
    ASSERT_EQ(ov_intel_mode(connection, 1, &mode), ioreturn::kSuccess);
    EXPECT_EQ(mode, 1);

    // Going back to 0 clears the bit, so the mask changes from 0x0002 to 0x0000 and is again the
    // last write.
    ASSERT_EQ(ov_intel_set_mode(connection, 1, 0), ioreturn::kSuccess);
    EXPECT_EQ(hex(writes().back().bytes), "0000");

    // A mode key holding 2 stops the write before anything is sent.
    mac([](sim::SimulatedMac& m) {
        m.reset();
        return 0;
    });
    // The current key value has to be read before either write; otherwise a mode this code does
    // not support would be overwritten or the mask changed without it.
    hold("F0Md", 2);
    EXPECT_EQ(ov_intel_set_mode(connection, 0, 1), ioreturn::kUnsupported);
    EXPECT_TRUE(writes().empty());
}

} // namespace
} // namespace ostrel
