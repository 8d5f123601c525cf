#pragma once

// Low-level readers of the SMC, the HID temperature services and the internal SSD's SMART page.
// Plain routines: they return IOKit status codes (Platform/SMC/IOReturn.hpp) and never throw.
// They keep no lock; the SMC routines may run on several threads with different connections.
// tq_hid_copy_temperatures keeps a process-wide service list and must not run on two threads at
// once (the application calls it only under its reader's lock).

#include <cstdint>
#include <map>
#include <string>

#include "Platform/SMC/IOReturn.hpp"
#include "Platform/SMC/SMCKeyData.hpp"

namespace ostrel {

// One SMC value as read: `size` meaningful bytes of `bytes`, `type` four characters and a zero.
struct TQSMCValue {
    std::uint32_t size;
    char type[5];
    std::uint8_t bytes[32];
};

// Opens a user-client connection to the SMC. The handle is set to 0 first.
std::int32_t tq_smc_open(std::uint32_t* connection);

// Closes a connection; 0 is ignored.
void tq_smc_close(std::uint32_t connection);

// Reads the value bytes of a key whose size and type the caller already holds in `value`.
std::int32_t tq_smc_read_payload(std::uint32_t connection, const char* key, TQSMCValue* value);

// Reads the key's size and type, then its bytes.
std::int32_t tq_smc_read(std::uint32_t connection, const char* key, TQSMCValue* value);

// Names the key at `index` of the SMC's key list ("#KEY" holds the count).
std::int32_t tq_smc_key_at(std::uint32_t connection, std::uint32_t index, char key[5]);

// Converts a value to a number in its natural unit; false when the type/size is not decodable
// or the number is not finite (a non-finite "flt " is still written to *out).
bool tq_smc_decode(const TQSMCValue* value, double* out);

// Every HID temperature service by product name, in degrees Celsius. Never fails; empty when
// nothing can be read. Duplicated products are told apart by registry id, or read as NaN.
std::map<std::string, double> tq_hid_copy_temperatures();

// The internal Apple SSD's composite temperature: raw kelvin and kelvin - 273.15.
std::int32_t tq_nvme_temperature(double* celsius, std::uint16_t* kelvin);

} // namespace ostrel
