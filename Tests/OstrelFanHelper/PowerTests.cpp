/*
 * Takes the service through a sleep and a wake announced by the simulated machine, with the helper
 * registered for power events, and checks the fans after each.
 */
#include <gtest/gtest.h>

#include "OstrelFanHelper/HelperProgram.hpp"
#include "ServiceFixture.hpp"
#include "Tests/Support/Eventually.hpp"

namespace ostrel {
namespace {

using testing::Service;

// The machine's will-sleep returns only after the daemon has handed the fans back and allowed it.
TEST_F(Service, SleepWaitsForTheHandBackAndWakeResumesControl) {
    service().setPolicy(FanPolicy::fixed(50, 1));
    run(2);
    ASSERT_EQ(fan(0).mode, 1);
    auto power = registerForPower(service());
    ASSERT_TRUE(power);

    auto slept = machine::query({{"op", "control.sleep"}, {"timeout", 5}});
    ASSERT_TRUE(slept);
    // One answer and no timeout show that the daemon allowed the sleep, not that the five seconds
    // ran out.
    EXPECT_EQ(slept->value("answered", 0), 1) << slept->dump();
    EXPECT_FALSE(slept->value("timedOut", true));
    EXPECT_EQ(fan(0).mode, 0);
    EXPECT_EQ(fan(1).mode, 0);
    EXPECT_TRUE(service().queue().sync([this] { return service().sleeping(); }));

    ASSERT_TRUE(machine::query({{"op", "control.wake"}}));
    // Control may return after the wake call does, so it is polled.
    EXPECT_TRUE(ostrel::testing::eventually(
        [&] { return service().queue().sync([this] { return !service().sleeping() && service().owned(); }); }));
}

} // namespace
} // namespace ostrel
