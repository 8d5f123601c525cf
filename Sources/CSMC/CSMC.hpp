#pragma once

// Low-level readers of the SMC, the HID temperature services and the internal SSD's SMART page.
// Plain routines: they return IOKit status codes (Platform/SMC/IOReturn.hpp) and never throw.
// They keep no lock; the SMC routines may run on several threads with different connections.
// The HID and NVMe readers keep what they looked up in a cache object that their caller owns; one
// cache must not be used on two threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/HID/HID.hpp"
#include "Platform/SMC/IOReturn.hpp"
#include "Platform/SMC/SMCKeyData.hpp"
#include "Platform/Storage/Storage.hpp"

namespace ostrel {

// One SMC value as read: `size` meaningful bytes of `bytes`, `type` four characters and a zero.
struct TQSMCValue {
    std::uint32_t size;
    char type[5];
    std::uint8_t bytes[32];
};

// The size and type of each key read so far on one connection, so that a later read of it is one
// SMC call. It belongs to that connection: clear it when the connection is closed or replaced, and
// after a wake. Not locked; used by the connection's owner only.
struct TQSMCKeyCache {
    std::unordered_map<std::string, TQSMCValue> entries; // size and type only
    void clear() { entries.clear(); }
};

// Opens a user-client connection to the SMC. The handle is set to 0 first.
std::int32_t tq_smc_open(std::uint32_t* connection);

// Closes a connection; 0 is ignored.
void tq_smc_close(std::uint32_t connection);

// Reads the value bytes of a key whose size and type the caller already holds in `value`.
std::int32_t tq_smc_read_payload(std::uint32_t connection, const char* key, TQSMCValue* value);

// Reads the key's size and type, then its bytes.
std::int32_t tq_smc_read(std::uint32_t connection, const char* key, TQSMCValue* value);

// tq_smc_read that takes the size and type from `cache` when the key is there, and records them
// after a full read. A failed read drops the key's entry, so its information is asked for again.
// A null cache reads as tq_smc_read does.
std::int32_t tq_smc_read_cached(std::uint32_t connection, const char* key, TQSMCValue* value, TQSMCKeyCache* cache);

// Names the key at `index` of the SMC's key list ("#KEY" holds the count).
std::int32_t tq_smc_key_at(std::uint32_t connection, std::uint32_t index, char key[5]);

// Converts a value to a number in its natural unit; false when the type/size is not decodable
// or the number is not finite (a non-finite "flt " is still written to *out).
bool tq_smc_decode(const TQSMCValue* value, double* out);

// The HID reader's event-system client and its service list, listed again after 60 s.
struct TQHIDCache {
    std::optional<hid::EventSystemClient> client;
    std::optional<std::vector<hid::ServiceClient>> services;
    double listedAt = 0;
    std::function<double()> clock; // absolute time in seconds; empty: the wall clock
};

// Every HID temperature service by product name, in degrees Celsius. Never fails; empty when
// nothing can be read. Duplicated products are told apart by registry id, or read as NaN.
std::map<std::string, double> tq_hid_copy_temperatures(TQHIDCache& cache);

// The SMART plug-in of the drive that answered last, so that a later read is one request; dropped
// when that read fails.
struct TQNVMeCache {
    std::optional<storage::SmartPlugin> plugin;
};

// The internal Apple SSD's composite temperature: raw kelvin and kelvin - 273.15. Without a cache
// every call looks the drive up again.
std::int32_t tq_nvme_temperature(double* celsius, std::uint16_t* kelvin, TQNVMeCache* cache = nullptr);

} // namespace ostrel
