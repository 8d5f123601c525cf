#pragma once

// System power notifications: the machine asks before it sleeps, waits until the listener allows the
// change, and says when it has woken. From the simulated Mac when it can be reached (its will-sleep
// waits for every subscriber's acknowledgement); otherwise from logind on a real Linux host, where a
// delay inhibitor holds the sleep back until the change is allowed.
//
// Threads: each registration has one thread of its own (the "Ostrel.Power" notification queue) on
// which the handler runs, one message at a time. `allowPowerChange` may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/SMC/MachineLink.hpp"

namespace ostrel::power {

inline constexpr std::uint32_t kIOMessageCanSystemSleep = 0xE0000270;
inline constexpr std::uint32_t kIOMessageSystemWillSleep = 0xE0000280;
inline constexpr std::uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;

// The message type and its argument; the argument of a sleep message goes back to allowPowerChange.
using Handler = std::function<void(std::uint32_t messageType, std::intptr_t argument)>;

class SystemPower {
public:
    virtual ~SystemPower() = default;
    // Lets a pending sleep go ahead.
    virtual void allowPowerChange(std::intptr_t argument) = 0;

    // The simulated Mac when it answers, else logind; nullptr when neither can be subscribed to.
    static std::unique_ptr<SystemPower> registerForSystemPower(Handler handler);
    // The simulated Mac over a link (tests: an in-process machine); nullptr when it cannot subscribe.
    static std::unique_ptr<SystemPower> simulatedMac(const std::shared_ptr<machine::Link>& link, Handler handler);
    // logind's PrepareForSleep with a delay inhibitor; nullptr without a system bus or logind.
    static std::unique_ptr<SystemPower> logind(Handler handler);
};

} // namespace ostrel::power
