#include "Kaltro/Core/ReadingText.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace ostrel {

std::string rpmText(std::optional<double> rpm) {
    if (!rpm || !std::isfinite(*rpm)) return "\xE2\x80\x94";
    double whole = std::round(*rpm); // halves away from zero
    if (whole == 0) whole = 0;       // no "-0" for small negative speeds
    // The largest finite double has 309 digits before the point.
    std::array<char, 330> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), whole, std::chars_format::fixed, 0);
    return std::string(buffer.data(), result.ptr);
}

} // namespace ostrel
