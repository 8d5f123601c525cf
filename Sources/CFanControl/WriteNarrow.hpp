#pragma once

// The guarded SMC write under the fan writers. Not part of the public routines: declared here
// only so tests can show that every key outside the allow-list is refused before anything is
// sent.

#include <cstdint>

#include "CSMC/CSMC.hpp"

namespace ostrel::detail {

std::int32_t write_narrow(std::uint32_t connection, const char* key, const TQSMCValue* value);

} // namespace ostrel::detail
