#pragma once

// How IOKit status numbers appear in the telemetry's sentences: upper-case hexadecimal of the
// 32-bit value without leading zeros ("E00002F0").

#include <cstdint>
#include <cstdio>
#include <string>

namespace ostrel {

inline std::string statusHex(std::int32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
    return text;
}

} // namespace ostrel
