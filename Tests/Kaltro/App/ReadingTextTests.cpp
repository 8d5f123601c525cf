/*
 * Checks how rpmText turns an optional speed into text: missing and non-finite values become a
 * dash, finite ones a whole number.
 */
#include "Kaltro/Core/ReadingText.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace ostrel {
namespace {

TEST(RpmText, RoundsHalfAwayFromZeroWithoutGroupingForAnyFiniteSpeed) {
    // The negative pair pins the sign: -0.5 rounds away from zero to "-1", while -0.4 becomes "0"
    // without a minus.
    const struct {
        std::optional<double> rpm;
        const char* text;
    } cases[] = {
        {std::nullopt, "\xE2\x80\x94"},
        {812.4, "812"},
        {812.5, "813"},
        {0.0, "0"},
        {-0.5, "-1"},
        {-0.4, "0"},
        {123456.5, "123457"},
        // Beyond every integer type: still its digits, never a crash or a wrapped value.
        {1e20, "100000000000000000000"},
        {-9.3e18, "-9300000000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), "\xE2\x80\x94"},
        {std::numeric_limits<double>::infinity(), "\xE2\x80\x94"},
        {-std::numeric_limits<double>::infinity(), "\xE2\x80\x94"},
    };
    for (const auto& c : cases) EXPECT_EQ(rpmText(c.rpm), c.text) << (c.rpm ? *c.rpm : -1);
}

TEST(RpmText, WritesTheLargestFiniteSpeedInFull) {
    const std::string text = rpmText(DBL_MAX);
    // The largest double is about 1.8e308, which takes 309 digits, so a short fixed buffer would
    // cut it off.
    EXPECT_EQ(text.size(), 309u);
    EXPECT_EQ(text.substr(0, 17), "17976931348623157");
    EXPECT_EQ(rpmText(-DBL_MAX), "-" + text);
}

} // namespace
} // namespace ostrel
