#pragma once

// A power assertion that keeps the machine from sleeping while idle, held until the object is
// destroyed: on the simulated Mac an assertion bound to a connection of its own (the machine refuses
// idle sleep while one is held); on a real host a logind "idle:sleep" block inhibitor held through its
// descriptor. Confined to the thread that holds it.

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/SMC/MachineLink.hpp"

namespace ostrel::power {

inline constexpr const char* kAssertionPreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";

class PowerAssertion {
public:
    virtual ~PowerAssertion() = default;
    virtual std::uint32_t id() const = 0;

    // The simulated Mac when it answers, else logind; nullptr when neither grants one.
    static std::unique_ptr<PowerAssertion> preventIdleSleep(const std::string& name);
    // On the simulated Mac over a link (tests: an in-process machine); nullptr when it refuses.
    static std::unique_ptr<PowerAssertion> simulatedMac(const std::shared_ptr<machine::Link>& link,
                                                        const std::string& name);
    // A logind block inhibitor; nullptr without a system bus, logind or permission.
    static std::unique_ptr<PowerAssertion> logind(const std::string& name);
};

} // namespace ostrel::power
