#pragma once

// The SMC user client: open a connection, exchange the 80-byte key-data record, close it.
// Each open connection is its own channel to the simulated Mac, so different threads may use
// different connections at once. The handle table is guarded by one mutex; a handle's calls
// are serialised by the caller (as with the platform's user client).

#include <cstddef>
#include <cstdint>

#include "Platform/SMC/IOReturn.hpp"
#include "Platform/SMC/SMCKeyData.hpp"

namespace ostrel::smc {

// Opens a user client on the first "AppleSMC" service. kNotFound when there is no SMC
// (the machine cannot be reached).
ioreturn::Status openUserClient(std::uint32_t* connection);

// Closes a connection; unknown handles and 0 are ignored.
void closeUserClient(std::uint32_t connection);

// The structure method: `input` goes out, the machine's record comes back in `output` and
// `*outputSize` (announced by the caller) becomes the size it returned. A non-zero status is
// the call's own failure (unknown connection, broken link, not privileged).
ioreturn::Status callStructMethod(std::uint32_t connection, std::uint32_t selector, const SMCKeyData* input,
                                  SMCKeyData* output, std::size_t* outputSize);

} // namespace ostrel::smc
