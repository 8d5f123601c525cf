/*
 * Checks reading SMC keys from a simulated machine. The fixture opens a connection, and each test
 * can plant faults on single keys and count the calls that reach the SMC. A full read first gets a
 * key's size and type and then its bytes, so the tests separate failures of the first step, which
 * leave the value empty, from those of the second, which keep size and type.
 */
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "CSMC/CSMC.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

using sim::FaultKind;
using sim::KeyFault;

class SMCRead : public ::testing::Test {
protected:
    // The machine is a member and so exists before this runs. If opening fails, the assertion
    // keeps the test body from running with an unusable connection.
    void SetUp() override { ASSERT_EQ(tq_smc_open(&connection), ioreturn::kSuccess); }
    void TearDown() override { tq_smc_close(connection); }

    void fault(const char* key, KeyFault f) {
        machine.withMachine([&](sim::SimulatedMac& mac) { return mac.setFault(key, f); });
    }
    // Tests compare this count before and after a step, since opening and earlier reads may have
    // added to it.
    std::uint64_t calls() {
        return machine.withMachine([](sim::SimulatedMac& mac) { return mac.smcCalls(); });
    }

    sim::testing::InProcessMachine machine{"mac14-5"};
    std::uint32_t connection = 0;
};

TEST_F(SMCRead, ReadsSizeTypeAndBytes) {
    TQSMCValue v{};
    ASSERT_EQ(tq_smc_read(connection, "F0Mx", &v), ioreturn::kSuccess);
    EXPECT_EQ(v.size, 4u);
    EXPECT_STREQ(v.type, "flt ");
    double rpm = 0;
    ASSERT_TRUE(tq_smc_decode(&v, &rpm));
    EXPECT_EQ(rpm, 6800);

    // A repeated read with the known size and type costs one call.
    std::uint64_t before = calls();
    // Uses the size and type that the full read left in `v`, and therefore must come after it.
    ASSERT_EQ(tq_smc_read_payload(connection, "F0Mx", &v), ioreturn::kSuccess);
    EXPECT_EQ(calls() - before, 1u);
    ASSERT_TRUE(tq_smc_decode(&v, &rpm));
    EXPECT_EQ(rpm, 6800);
}

TEST_F(SMCRead, BadArgumentsNeverReachTheSMC) {
    TQSMCValue v{};
    char key[5];
    // Compared at the end of the test: none of the refused calls may have raised the count.
    std::uint64_t before = calls();
    EXPECT_EQ(tq_smc_read(connection, "Tp0", &v), ioreturn::kBadArgument);
    EXPECT_EQ(tq_smc_read(connection, "Tp01x", &v), ioreturn::kBadArgument);
    // Handle 0 means no connection, and opening hands it out on failure.
    EXPECT_EQ(tq_smc_read(0, "Tp01", &v), ioreturn::kBadArgument);
    EXPECT_EQ(tq_smc_read(connection, nullptr, &v), ioreturn::kBadArgument);
    EXPECT_EQ(tq_smc_read(connection, "Tp01", nullptr), ioreturn::kBadArgument);
    EXPECT_EQ(tq_smc_key_at(0, 0, key), ioreturn::kBadArgument);
    EXPECT_EQ(tq_smc_key_at(connection, 0, nullptr), ioreturn::kBadArgument);
    EXPECT_EQ(tq_smc_open(nullptr), ioreturn::kBadArgument);

    // The payload read clears the bytes before it checks size and type.
    v.size = 0;
    std::memcpy(v.type, "flt ", 5);
    v.bytes[0] = 7;
    EXPECT_EQ(tq_smc_read_payload(connection, "Tp01", &v), ioreturn::kBadArgument);
    EXPECT_EQ(v.bytes[0], 0);
    // Now the size is right but the type is empty; after that the type is right but 33 exceeds the
    // 32 bytes a value can hold.
    v.size = 4;
    std::memset(v.type, 0, 5);
    EXPECT_EQ(tq_smc_read_payload(connection, "Tp01", &v), ioreturn::kBadArgument);
    v.size = 33;
    std::memcpy(v.type, "flt ", 5);
    EXPECT_EQ(tq_smc_read_payload(connection, "Tp01", &v), ioreturn::kBadArgument);
    EXPECT_EQ(calls(), before);
}

TEST_F(SMCRead, FirmwareFailuresBecomeStatusCodes) {
    KeyFault absent{FaultKind::absent};
    KeyFault error{FaultKind::errorResult};
    error.result = 0x85;
    KeyFault shortAnswer{FaultKind::shortAnswer};
    KeyFault zeroSize{FaultKind::wrongSize};
    zeroSize.size = 0;
    KeyFault hugeSize{FaultKind::wrongSize};
    hugeSize.size = 33;
    // Each key gets one kind of fault. "Zzzz" in the table below has none and simply doesn't
    // exist, which must give the same status as a key made absent.
    fault("Tp01", absent);
    fault("Tp05", error);
    fault("Tp09", shortAnswer);
    fault("Tp0X", zeroSize);
    fault("Tp0b", hugeSize);

    struct Case {
        const char* key;
        std::int32_t status;
    } cases[] = {{"Tp01", ioreturn::kNotFound}, {"Zzzz", ioreturn::kNotFound},    {"Tp05", ioreturn::kError},
                 {"Tp09", ioreturn::kUnderrun}, {"Tp0X", ioreturn::kBadArgument}, {"Tp0b", ioreturn::kBadArgument}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        TQSMCValue v{};
        // Not zero beforehand, so the check below proves that the read cleared it.
        v.size = 9;
        EXPECT_EQ(tq_smc_read(connection, c.key, &v), c.status);
        // A failed key-information step leaves the value cleared.
        EXPECT_EQ(v.size, 0u);
        EXPECT_STREQ(v.type, "");
    }
}

TEST_F(SMCRead, FailedPayloadKeepsSizeAndTypeWithZeroBytes) {
    KeyFault error{FaultKind::errorResult};
    // The step for size and type still succeeds and the fault strikes when the bytes are read, so
    // both fields are filled in although the call fails.
    error.payloadOnly = true;
    fault("Tp01", error);
    TQSMCValue v{};
    EXPECT_EQ(tq_smc_read(connection, "Tp01", &v), ioreturn::kError);
    EXPECT_EQ(v.size, 4u);
    EXPECT_STREQ(v.type, "flt ");
    for (auto b : v.bytes) EXPECT_EQ(b, 0);
}

TEST_F(SMCRead, KeyListMatchesTheKeyCount) {
    // The key "#KEY" holds the number of keys, which sets the range of valid indexes: 0 to n - 1.
    TQSMCValue count{};
    ASSERT_EQ(tq_smc_read(connection, "#KEY", &count), ioreturn::kSuccess);
    double n = 0;
    ASSERT_TRUE(tq_smc_decode(&count, &n));
    std::set<std::string> keys;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(n); ++i) {
        char key[5] = {};
        ASSERT_EQ(tq_smc_key_at(connection, i, key), ioreturn::kSuccess);
        keys.insert(key);
    }
    // The set drops duplicates, so an equal size means that each index gave a different key.
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(n));
    for (const char* expected : {"#KEY", "FNum", "Ftst", "F0md", "F1Tg", "Tp01", "Tg1l", "TCMz", "RPlt"})
        EXPECT_TRUE(keys.count(expected)) << expected;
    char key[5] = "abc";
    // Index n is one past the last key and must fail.
    EXPECT_EQ(tq_smc_key_at(connection, static_cast<std::uint32_t>(n), key), ioreturn::kError);
}

TEST(SMCOpen, NoMachineIsNotFoundWithHandleZero) {
    sim::testing::InProcessMachine machine{"mac14-5"};
    machine.link().setReachable(false);
    // Not zero, so the test shows that a failed open overwrites the handle with 0 and doesn't
    // leave an old one in place.
    std::uint32_t connection = 77;
    EXPECT_EQ(tq_smc_open(&connection), ioreturn::kNotFound);
    EXPECT_EQ(connection, 0u);
    tq_smc_close(0); // harmless
}

} // namespace
} // namespace ostrel
