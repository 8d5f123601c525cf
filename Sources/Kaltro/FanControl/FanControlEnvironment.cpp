/*
 * Wires the fan control service to the real machine by filling a structure of replaceable
 * functions. The service reaches power state, helper registration, connections and timers through
 * these slots, so other functions can be put in their place. Apart from the line choice, which is
 * made once here, each slot asks the platform anew when it is called.
 */
#include "Kaltro/FanControl/FanControlService.hpp"

#include "Kaltro/FanControl/FanHelperRegistration.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Power/PowerSources.hpp"

#include <chrono>

namespace ostrel {

FanControlEnvironment FanControlEnvironment::standard() {
    FanControlEnvironment env;
    env.modernLine = modernFanControlLine();
    env.providingPowerSourceType = [] {
        return power::IOPSGetProvidingPowerSourceType(power::IOPSCopyPowerSourcesInfo());
    };
    env.registrationStatus = [] { return FanHelperRegistration::rawStatus(); };
    env.registrationDescription = [] { return FanHelperRegistration::description(); };
    env.installRegistration = [] { FanHelperRegistration::install(); };
    env.openSystemSettingsLoginItems = [] {
        FanHelperPlatform::system().serviceManagement->openSystemSettingsLoginItems();
    };
    env.makeConnection = [](std::function<void()> onEvent) { return FanHelperConnection::connect(std::move(onEvent)); };
    env.makeLegacyTransport = [](std::function<void(std::string)> onError) {
        return FanHelperLink::legacy(std::move(onError));
    };
    // The caller holds the timer as an untyped handle; the shared pointer still remembers the real
    // type and destroys it properly.
    env.makeTimer = [](double interval, std::function<void()> tick) -> std::shared_ptr<void> {
        // Converted through floating-point seconds, so an interval such as 0.5 is not cut to zero.
        const auto period = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(interval));
        auto timer = std::make_shared<dispatch::Timer>(dispatch::Queue::main(), period, period,
                                                       std::chrono::milliseconds(100), std::move(tick));
        timer->resume();
        return timer;
    };
    return env;
}

} // namespace ostrel
