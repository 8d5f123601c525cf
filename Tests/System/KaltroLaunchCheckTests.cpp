// The launch verification report of the real application, written over its first 30 s (fixture:
// KaltroFixture.hpp). A slow test of its own.
#include "KaltroFixture.hpp"

namespace ostrel {
namespace {

TEST_F(KaltroSystem, VerifyLaunchWritesThreeChecksAtOneEightAndThirtySeconds) {
    startMachine();
    startDisplay();
    const fs::path verify = home / "verify";
    run({"/bin/mkdir", "-p", verify.string()}, true);
    startKaltro({"--verify-launch", verify.string()});
    Json report;
    // The third check is due no sooner than 30 s after the start, so the settling time comes on
    // top of that.
    eventually(
        [&] {
            // A report that is empty or half written does not parse; that counts as not ready yet,
            // and the next poll reads it afresh.
            try {
                report = json::parse(readFile(verify / "runtime-launch.json"));
            } catch (const std::exception&) {
                return false;
            }
            return report.value("checks", Json::array()).size() == 3;
        },
        30s + testing::settleLimit);
    const Json checks = report.value("checks", Json::array());
    // The wait's own result is dropped, so a timeout shows up here, and the indexing below relies
    // on three entries.
    ASSERT_EQ(checks.size(), 3u) << report.dump() << kaltroLog();
    EXPECT_EQ(report.value("pid", 0), kaltro_);
    EXPECT_TRUE(report.value("application_did_finish_launching", false));
    const double after[] = {1, 8, 30};
    for (std::size_t i = 0; i < 3; ++i) {
        // Only a lower bound: for the second check 8.4 passes and 7.9 fails, as does a missing
        // value, read as 0.
        EXPECT_GE(checks[i].value("seconds_since_start", 0.0), after[i]) << i;
        EXPECT_TRUE(checks[i].value("main_run_loop_responsive", false)) << i;
    }
    EXPECT_TRUE(checks[2].value("measurements_fresh", false)) << "sampling runs by then";
}

} // namespace
} // namespace ostrel
