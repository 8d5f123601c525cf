#pragma once

// The machine's identity by sysctl name: "hw.model", "machdep.cpu.brand_string" and
// "kern.osproductversion" (the macOS version), answered by the simulated Mac. Any thread.

#include <cstddef>
#include <optional>
#include <string>

namespace ostrel::sys {

inline constexpr const char* kModelName = "hw.model";
inline constexpr const char* kBrandName = "machdep.cpu.brand_string";
inline constexpr const char* kProductVersionName = "kern.osproductversion";

// Like sysctlbyname for text values: with a null buffer, *size becomes the size the value
// needs (its zero included); otherwise up to *size bytes are copied and *size is the number
// written. Returns 0, or -1 when the name is unknown, the machine is gone or the buffer is
// too small.
int sysctlByName(const char* name, void* buffer, std::size_t* size);

// The text value of a name, nullopt when it cannot be read.
std::optional<std::string> sysctlString(const char* name);

// Whether the machine reports macOS `major` or later; false when the version cannot be read. The
// application and the daemon choose their protocol line with it, so both must read it the same way.
bool systemVersionAtLeast(int major);

} // namespace ostrel::sys
