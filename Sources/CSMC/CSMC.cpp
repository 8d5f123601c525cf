/*
 * Opens the SMC, reads keys from it and decodes their bytes into numbers. A full read takes two
 * calls, one for the key's size and type and one for its bytes; the cached read remembers size and
 * type so that later reads need only the second. All requests go through one exchange function,
 * which turns the outcome into a status.
 */
#include "CSMC/CSMC.hpp"

#include <cmath>
#include <cstring>

#include "Platform/SMC/SMC.hpp"

namespace ostrel {

namespace {

bool isFourCharacterKey(const char* key) { return std::strlen(key) == 4; }

// One structure-method call with the record; maps the SMC's result byte to a status.
std::int32_t exchange(std::uint32_t connection, const smc::SMCKeyData& input, smc::SMCKeyData& output) {
    // A missing key keeps a status of its own, which the mode reader relies on to try the other
    // spelling of its key.
    std::size_t outputSize = smc::kKeyDataSize;
    std::int32_t status = smc::callStructMethod(connection, smc::kSelectorKeyData, &input, &output, &outputSize);
    if (status != ioreturn::kSuccess) return status;
    if (outputSize != smc::kKeyDataSize) return ioreturn::kUnderrun;
    if (output.result == smc::kResultKeyNotFound) return ioreturn::kNotFound;
    if (output.result != smc::kResultSuccess) return ioreturn::kError;
    return ioreturn::kSuccess;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// Expects a character that isLowerHex accepts; digits sort before letters, so one comparison
// separates them.
int lowerHexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

} // namespace

std::int32_t tq_smc_open(std::uint32_t* connection) {
    if (connection == nullptr) return ioreturn::kBadArgument;
    *connection = 0;
    return smc::openUserClient(connection);
}

void tq_smc_close(std::uint32_t connection) {
    // Zero stands for no connection, the value tq_smc_open stores before it tries to open one.
    if (connection != 0) smc::closeUserClient(connection);
}

// Expects `size` and `type` to be filled in already, from tq_smc_read or a cached value, and
// replaces only the bytes.
std::int32_t tq_smc_read_payload(std::uint32_t connection, const char* key, TQSMCValue* value) {
    if (connection == 0 || key == nullptr || value == nullptr || !isFourCharacterKey(key)) return ioreturn::kBadArgument;
    // Cleared before the remaining checks, so a failed read leaves zeros and not an earlier
    // reading.
    std::memset(value->bytes, 0, sizeof(value->bytes));
    if (value->size < 1 || value->size > 32 || value->type[4] != 0 ||
        (value->type[0] == 0 && value->type[1] == 0 && value->type[2] == 0 && value->type[3] == 0))
        return ioreturn::kBadArgument;

    smc::SMCKeyData input = smc::keyRecord(key, smc::kCommandRead, value->size);
    smc::SMCKeyData output{};
    std::int32_t status = exchange(connection, input, output);
    if (status != ioreturn::kSuccess) return status;
    // Only `size` bytes are copied; the rest of the buffer stays zero.
    std::memcpy(value->bytes, output.bytes, value->size);
    return ioreturn::kSuccess;
}

std::int32_t tq_smc_read(std::uint32_t connection, const char* key, TQSMCValue* value) {
    if (connection == 0 || key == nullptr || value == nullptr || !isFourCharacterKey(key)) return ioreturn::kBadArgument;
    std::memset(value, 0, sizeof(*value));

    smc::SMCKeyData input = smc::keyRecord(key, smc::kCommandKeyInfo);
    smc::SMCKeyData output{};
    std::int32_t status = exchange(connection, input, output);
    if (status != ioreturn::kSuccess) return status;
    // The reported size is used later as a copy length, so it is held to 1 to 32 before it is
    // stored.
    if (output.dataSize < 1 || output.dataSize > 32 || output.dataType == 0) return ioreturn::kBadArgument;

    value->size = output.dataSize;
    smc::unpackKey(output.dataType, value->type);
    return tq_smc_read_payload(connection, key, value);
}

std::int32_t tq_smc_read_cached(std::uint32_t connection, const char* key, TQSMCValue* value, TQSMCKeyCache* cache) {
    // Without a cache this is a plain read. Null arguments take the same path, because tq_smc_read
    // refuses them, and they must not reach the lookup below.
    if (cache == nullptr || key == nullptr || value == nullptr) return tq_smc_read(connection, key, value);
    auto cached = cache->entries.find(key);
    if (cached == cache->entries.end()) {
        std::int32_t status = tq_smc_read(connection, key, value);
        // Only successes are remembered, so a missing key is asked for again each time.
        if (status == ioreturn::kSuccess) cache->entries.emplace(key, *value);
        return status;
    }
    *value = cached->second;
    // The cached copy supplies size and type; its old bytes are cleared and read anew, so a cached
    // reading is not returned as current.
    std::int32_t status = tq_smc_read_payload(connection, key, value);
    // Dropping the entry after a failure makes the next call ask for size and type again, in case
    // they have changed.
    if (status != ioreturn::kSuccess) cache->entries.erase(cached);
    return status;
}

std::int32_t tq_smc_key_at(std::uint32_t connection, std::uint32_t index, char key[5]) {
    if (connection == 0 || key == nullptr) return ioreturn::kBadArgument;
    // The record is built by hand because the request carries an index and no key name. `key` is
    // written only on success.
    smc::SMCKeyData input{};
    smc::SMCKeyData output{};
    input.command = smc::kCommandKeyAtIndex;
    input.index = index;
    std::int32_t status = exchange(connection, input, output);
    if (status != ioreturn::kSuccess) return status;
    smc::unpackKey(output.key, key);
    return ioreturn::kSuccess;
}

bool tq_smc_decode(const TQSMCValue* value, double* out) {
    if (value == nullptr || out == nullptr || value->size < 1 || value->size > 32) return false;
    const char* t = value->type;
    const std::uint8_t* b = value->bytes;
    const std::uint32_t size = value->size;
    // Four bytes are compared, without the terminator. Each branch also demands the matching size,
    // so "ui16" with size 4 is not decoded.
    auto is = [t](const char* name) { return std::memcmp(t, name, 4) == 0; };

    double number;
    if (is("ui8 ") && size == 1) {
        number = b[0];
    } else if (is("ui16") && size == 2) {
        number = b[0] * 256.0 + b[1];
    } else if (is("ui32") && size == 4) {
        // Each byte is widened before the shift, since a byte of 0x80 or more moved up by 24 would
        // not fit a signed int.
        number = static_cast<double>(static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                                     static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]));
    } else if (is("flt ") && size == 4) {
        float f;
        // Floats are taken in the host's byte order, as ov_set_target writes them, while the
        // integer forms have the high byte first.
        std::memcpy(&f, b, 4);
        number = f;
    } else if (is("fpe2") && size == 2) {
        number = (b[0] * 256.0 + b[1]) * 0.25;
    } else if (t[0] == 's' && t[1] == 'p' && size == 2 && isLowerHex(t[2]) && isLowerHex(t[3]) &&
               lowerHexValue(t[2]) + lowerHexValue(t[3]) == 15) {
        // The two hex digits split the 15 bits below the sign into whole and fraction bits. For
        // "sp78", bytes 0x19 0x80 are 6528, divided by 256 gives 25.5; 0xFF 0x80 gives -0.5.
        auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
        number = std::ldexp(static_cast<double>(raw), -lowerHexValue(t[3]));
    } else {
        return false;
    }
    *out = number;
    // A NaN or infinite float is stored in `*out` but returns false, so the return value decides
    // whether the number counts.
    return std::isfinite(number);
}

} // namespace ostrel
