#pragma once

// Keeps the Mac from idle-sleeping for as long as the object lives. Confined to the thread that made it.

#include <cstdint>
#include <memory>

#include "Platform/Power/PowerAssertion.hpp"

namespace ostrel::updater {

class UpdateAwake {
public:
    static constexpr const char* refused = "Could not keep the Mac awake for installation.";

    // Throws UpdateFailure(refused) when no assertion can be had.
    UpdateAwake();
    // With the assertion already taken (tests), or none: the same refusal.
    explicit UpdateAwake(std::unique_ptr<power::PowerAssertion> assertion);

    std::uint32_t id() const { return id_; }

private:
    std::unique_ptr<power::PowerAssertion> assertion_;
    std::uint32_t id_ = 0;
};

} // namespace ostrel::updater
