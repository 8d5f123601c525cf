#pragma once

// IOKit-style status codes that the hardware stand-ins and the low-level routines return.
// The numbers are the platform's own, so texts that print them ("SMC 0xE00002C2") read the same.

#include <cstdint>

namespace ostrel::ioreturn {

using Status = std::int32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kError = static_cast<Status>(0xE00002BC);
inline constexpr Status kNoMemory = static_cast<Status>(0xE00002BD);
inline constexpr Status kNoResources = static_cast<Status>(0xE00002BE);
inline constexpr Status kNotPrivileged = static_cast<Status>(0xE00002C1);
inline constexpr Status kBadArgument = static_cast<Status>(0xE00002C2);
inline constexpr Status kUnsupported = static_cast<Status>(0xE00002C7);
inline constexpr Status kNoDevice = static_cast<Status>(0xE00002C0);
inline constexpr Status kNotPermitted = static_cast<Status>(0xE00002E2);
inline constexpr Status kUnderrun = static_cast<Status>(0xE00002E7);
inline constexpr Status kNotResponding = static_cast<Status>(0xE00002ED);
inline constexpr Status kNotFound = static_cast<Status>(0xE00002F0);

} // namespace ostrel::ioreturn
