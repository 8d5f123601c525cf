#pragma once

// The fan mode of an Intel Mac from its per-fan mode key and the "FS! " force mask. Pure.

#include <optional>

namespace ostrel {

struct IntelFanMode {
    static std::optional<int> resolve(std::optional<double> perFan, std::optional<double> forcedMask, int fan);
};

} // namespace ostrel
