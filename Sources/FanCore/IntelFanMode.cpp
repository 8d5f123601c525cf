/*
 * Merges a fan's own mode value with the force mask: a 1 from either side wins, and a malformed
 * value on either side voids the answer.
 */
#include "FanCore/IntelFanMode.hpp"

#include <cmath>

namespace ostrel {

std::optional<int> IntelFanMode::resolve(std::optional<double> perFan, std::optional<double> forcedMask, int fan) {
    if (fan < 0 || fan > 7) return std::nullopt;
    if (perFan && !(*perFan == 0 || *perFan == 1 || *perFan == 3)) return std::nullopt;
    if (forcedMask && !(std::isfinite(*forcedMask) && *forcedMask >= 0 && *forcedMask <= 65535 &&
                        std::trunc(*forcedMask) == *forcedMask))
        return std::nullopt;
    if (!perFan && !forcedMask) return std::nullopt;
    if (perFan && *perFan == 1) return 1;
    // Bit n stands for fan n: mask 5 gives 1 for fans 0 and 2, even where perFan is 0 or 3.
    if (forcedMask && ((static_cast<unsigned>(*forcedMask) >> fan) & 1u)) return 1;
    if (perFan) return static_cast<int>(*perFan);
    return 0;
}

} // namespace ostrel
