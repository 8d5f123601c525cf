/*
 * Compares the system clock with the kernel's time and moves a manual clock by hand. Values are
 * read in order, because an earlier reading is the lower bound for a later one.
 */
#include "Platform/Clock/Clock.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace ostrel;

TEST(Clock, SystemClocksAgreeWithTheKernel) {
    const Clock& clock = Clock::system();
    double uptime = clock.uptime();
    double continuous = clock.continuous();
    EXPECT_GE(continuous, uptime) << "time asleep only adds to the continuous clock";
    EXPECT_GT(clock.monotonicRaw(), 0);
    // std::time drops the fraction of a second, so the two may differ by nearly one second.
    EXPECT_NEAR(clock.wallSeconds(), static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_GE(clock.uptime(), uptime);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualClock clock;
    double start = clock.continuous();
    auto wall = clock.wall();
    clock.advance(1.5);
    EXPECT_DOUBLE_EQ(clock.continuous(), start + 1.5);
    EXPECT_DOUBLE_EQ(clock.uptime() - clock.monotonicRaw(), 0);
    EXPECT_EQ(clock.wall() - wall, std::chrono::milliseconds(1500));
    clock.setContinuous(start + 3600); // a sleep: uptime stays
    EXPECT_DOUBLE_EQ(clock.uptime(), start + 1.5);
}
