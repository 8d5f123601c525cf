/*
 * Fills a context with the running machine's pause, launchctl, job table, helper call and version
 * test around the given host; packageChecks is not set here and keeps its default.
 */
#include "OstrelUpdater/CoolingContext.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdater/CoolingWire.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/System/System.hpp"

namespace ostrel::updater {
namespace {

void sleepSeconds(double seconds) {
    if (!(seconds > 0)) return;
    // 2.5 seconds become 2 s and 500,000,000 ns. A signal makes nanosleep write the unslept rest
    // back, so the loop sleeps on from there instead of starting over.
    timespec remaining{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

CoolingContext CoolingContext::system(UpdaterHost& host) {
    CoolingContext context(host);
    context.pause = sleepSeconds;
    context.launchctl = [](const std::vector<std::string>& arguments, double timeout) {
        UpdateProcess::run(std::string(FixedPaths::launchctlTool), arguments, timeout);
    };
    context.services = &platform::systemServiceManagement();
    context.callHelper = [](bool restore) {
        CoolingWire wire;
        return wire.call(restore);
    };
    context.modernSystem = [] { return sys::systemVersionAtLeast(13); };
    return context;
}

} // namespace ostrel::updater
