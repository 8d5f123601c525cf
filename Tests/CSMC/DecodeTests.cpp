/*
 * Checks how raw SMC values become numbers. A helper builds a value from a type code, bytes and a
 * size, and a table pairs such values with the expected number or with none. The tests also fix
 * what happens to the output: it stays untouched when a value cannot be decoded, but is written
 * for a float that is not finite.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "CSMC/CSMC.hpp"

namespace ostrel {
namespace {

// `type` needs at least four characters, hence the padding in "ui8 ". At most 32 bytes are copied,
// and `size` can claim another length than the bytes given.
TQSMCValue value(const char* type, std::vector<std::uint8_t> bytes, std::optional<std::uint32_t> size = std::nullopt) {
    TQSMCValue v{};
    std::memcpy(v.type, type, 4);
    std::memcpy(v.bytes, bytes.data(), std::min<std::size_t>(bytes.size(), 32));
    v.size = size.value_or(static_cast<std::uint32_t>(bytes.size()));
    return v;
}

struct DecodeCase {
    const char* type;
    std::vector<std::uint8_t> bytes;
    std::optional<double> expected; // nullopt: not decodable
    std::optional<std::uint32_t> size = std::nullopt;
};

TEST(SMCDecode, DecodesEachTypeOnlyAtItsOwnSize) {
    // In an sp type the last hex digit counts the fraction bits: sp78 with 0x1E80 is 7808 / 256 =
    // 30.5. Both digits must add up to 15, so sp77 is refused, as is an uppercase digit. Integers
    // are big-endian, floats little-endian.
    const std::vector<DecodeCase> cases = {
        {"sp78", {0x1E, 0x80}, 30.5},
        {"sp78", {0xFF, 0x00}, -1.0},
        {"fpe2", {0x1F, 0x40}, 2000.0},
        {"ui16", {0x01, 0x02}, 258.0},
        {"flt ", {0x00, 0x00, 0x34, 0x42}, 45.0},
        {"ui8 ", {0xC8}, 200.0},
        {"ui32", {0x01, 0x00, 0x00, 0x02}, 16777218.0},
        {"sp4b", {0x10, 0x00}, 2.0},
        {"spf0", {0x00, 0x07}, 7.0},
        {"sp87", {0x00, 0x80}, 1.0},
        {"spa5", {0x00, 0x20}, 1.0},
        {"sp3c", {0x10, 0x00}, 1.0},
        {"sp96", {0x00, 0x40}, 1.0},
        {"sp77", {0x00, 0x80}, std::nullopt},
        {"sp4B", {0x00, 0x80}, std::nullopt},
        {"ui8 ", {0x01, 0x02}, std::nullopt},
        {"flt ", {0x00, 0x00}, std::nullopt},
        {"sp78", {0x1E, 0x80, 0, 0}, std::nullopt},
        {"fp88", {0x01, 0x00}, std::nullopt},
        {"ch8*", {'a', 'b'}, std::nullopt},
        {"ui16", {0x01, 0x02}, std::nullopt, 0},
        {"ui16", {0x01, 0x02}, std::nullopt, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " size " + std::to_string(c.size.value_or(c.bytes.size())));
        TQSMCValue v = value(c.type, c.bytes, c.size);
        // A value no row expects, so any write shows.
        double out = -12345;
        EXPECT_EQ(tq_smc_decode(&v, &out), c.expected.has_value());
        EXPECT_DOUBLE_EQ(out, c.expected.value_or(-12345)); // left untouched when not decodable
    }
}

TEST(SMCDecode, NonFiniteFloatIsWrittenButReportedAsFalse) {
    for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        TQSMCValue v = value("flt ", {0, 0, 0, 0});
        std::memcpy(v.bytes, &f, 4);
        double out = 0;
        EXPECT_FALSE(tq_smc_decode(&v, &out));
        EXPECT_FALSE(std::isfinite(out));
    }
    TQSMCValue v = value("ui8 ", {1});
    double out = 0;
    EXPECT_FALSE(tq_smc_decode(nullptr, &out));
    EXPECT_FALSE(tq_smc_decode(&v, nullptr));
}

} // namespace
} // namespace ostrel
