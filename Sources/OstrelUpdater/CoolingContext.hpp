#pragma once

// Everything the updater's cooling code reaches outside its own process, gathered so that one value
// carries it through the guardian, the daemon control and the hot Max transfer: the storage object,
// the clocks and pauses, launchctl, the launchd job table, the daemon's service and the version of the
// system. `system(host)` is the running machine; tests replace single members.
//
// Confinement: the updater's main thread (the guardian is single-threaded too).

#include <functional>
#include <string>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdater/UpdaterHost.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/ServiceManagement/ServiceManagement.hpp"

namespace ostrel::updater {

struct CoolingContext {
    explicit CoolingContext(UpdaterHost& updaterHost) : host(updaterHost) {}

    UpdaterHost& host;
    const Clock* clock = &Clock::system();
    // Blocks the calling thread for the given seconds.
    std::function<void(double seconds)> pause;
    // Runs "/bin/launchctl" with the arguments and a time limit; throws as UpdateProcess::run does.
    std::function<void(const std::vector<std::string>& arguments, double timeout)> launchctl;
    // The system launchd domain's job table.
    platform::ServiceManagement* services = nullptr;
    // One call of a fresh CoolingWire: restore system control (true) or only the status.
    std::function<FanHelperStatus(bool restore)> callHelper;
    // The machine reports macOS 13 or later.
    std::function<bool()> modernSystem;
    // The trust store and assessment of every package check.
    UpdateSignature::Checks packageChecks;

    // The running machine's members around `host`.
    static CoolingContext system(UpdaterHost& host);

    double now() const { return clock->wallSeconds(); }
    double monotonic() const { return clock->monotonicRaw(); }
};

} // namespace ostrel::updater
