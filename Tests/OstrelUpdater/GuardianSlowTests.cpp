// The guardian's watchdog on the real clock: 300 seconds, then SIGKILL to a stuck installer.
#include <chrono>
#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OstrelUpdater/Guardian.hpp"
#include "OstrelUpdater/UpdateAwake.hpp"
#include "Platform/Power/PowerAssertion.hpp"
#include "Platform/SMC/MachineLink.hpp"
#include "Tests/OstrelUpdater/GuardianTestSupport.hpp"

namespace ostrel::updater {
namespace {

// Swaps the fixture's manual clock and pause for real ones, so the guardian's loop truly waits and
// the test takes at least five minutes. The forked child plays the installer; system() supplies
// the calls that are not replaced below, so the kill reaches that child.
TEST(GuardianWatchdog, KillsAStuckInstallerAfterThreeHundredRealSecondsAndRollsBack) {
    testing::CoolingFixture fixture;
    fixture.context.clock = &Clock::system();
    fixture.context.pause = [](double seconds) { ::usleep(static_cast<useconds_t>(seconds * 1e6)); };
    fixture.host.journal({{"cooling", {{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}}},
                          {"nativeSystemOnly", false},
                          {"user", 501}});
    fixture.host.state(fixture.host.stage, "applying");

    // The stuck installer: a child that would sleep far longer than the watchdog allows.
    const pid_t installer = ::fork();
    ASSERT_GE(installer, 0);
    // The child ignores SIGTERM, so that signal alone would leave it running and the waitpid below
    // would block. SIGKILL cannot be ignored. The loop is needed because pause() returns after a
    // handled signal.
    if (installer == 0) {
        ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
    Guardian::Process process = Guardian::Process::system();
    process.detach = [] {};
    process.parent = [installer] { return installer; }; // as if it had started the guardian
    process.awake = [] {
        return std::make_unique<UpdateAwake>(power::PowerAssertion::simulatedMac(machine::currentLink(), "slow"));
    };
    process.error = [](const std::string&) {};

    const auto start = std::chrono::steady_clock::now();
    Guardian(fixture.context, process).run(fixture.host.stage, installer);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int status = 0;
    // A killed child stays a zombie until its parent collects it, so its status can still be read
    // after the guardian has returned.
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 330);
    // The journal names user 501, yet no reopen call is expected after a watchdog kill.
    EXPECT_EQ(fixture.host.calls, (std::vector<std::string>{"restore owned"}));
    const json::Json beat = fixture.host.guard();
    EXPECT_TRUE(beat.value("holding", false));
}

} // namespace
} // namespace ostrel::updater
