#pragma once

// The only code that writes to the SMC. Each routine reads the key it changes with tq_smc_read
// and writes through one guarded writer that accepts only the fan keys (F<i>md, F<i>Md, F<i>Tg,
// "Ftst", "FS! "). Stateless and reentrant; the caller serialises calls on one connection. A caller
// that keeps a key cache for its connection passes it, so each key's information is asked for once.

#include <cstdint>

#include "CSMC/CSMC.hpp"

namespace ostrel {

std::int32_t ov_mode(std::uint32_t connection, std::int32_t fan, std::int32_t* mode, TQSMCKeyCache* cache = nullptr);
std::int32_t ov_set_mode(std::uint32_t connection, std::int32_t fan, std::int32_t mode, TQSMCKeyCache* cache = nullptr);
std::int32_t ov_intel_mode(std::uint32_t connection, std::int32_t fan, std::int32_t* mode,
                           TQSMCKeyCache* cache = nullptr);
std::int32_t ov_intel_set_mode(std::uint32_t connection, std::int32_t fan, std::int32_t mode,
                               TQSMCKeyCache* cache = nullptr);
std::int32_t ov_set_target(std::uint32_t connection, std::int32_t fan, double rpm, TQSMCKeyCache* cache = nullptr);
std::int32_t ov_unlock(std::uint32_t connection, TQSMCKeyCache* cache = nullptr);
std::int32_t ov_reset_unlock(std::uint32_t connection, TQSMCKeyCache* cache = nullptr);

} // namespace ostrel
