#pragma once

// Reading one named section of a 64-bit little-endian ELF program, as bytes up to its first NUL.
// Every offset and size is checked against the file before use. Free function; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::launchd {

std::optional<std::string> elfSection(std::string_view file, std::string_view name);

} // namespace ostrel::launchd
