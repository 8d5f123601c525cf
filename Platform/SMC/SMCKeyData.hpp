#pragma once

// The 80-byte key-data record that goes both ways through the SMC user client (selector 2).
// Integers are in host byte order; bytes not named here are zero on input and ignored on output.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::smc {

inline constexpr std::uint32_t kSelectorKeyData = 2;
inline constexpr std::size_t kKeyDataSize = 80;

// Commands in the `command` byte.
inline constexpr std::uint8_t kCommandRead = 5;
inline constexpr std::uint8_t kCommandWrite = 6;
inline constexpr std::uint8_t kCommandKeyAtIndex = 8;
inline constexpr std::uint8_t kCommandKeyInfo = 9;

// Firmware results in the `result` byte.
inline constexpr std::uint8_t kResultSuccess = 0x00;
inline constexpr std::uint8_t kResultKeyNotFound = 0x84;
inline constexpr std::uint8_t kResultError = 0x80;
inline constexpr std::uint8_t kResultNotWritable = 0x86;
inline constexpr std::uint8_t kResultNotReadable = 0x85;
inline constexpr std::uint8_t kResultBadArgument = 0x89;

struct SMCKeyData {
    std::uint32_t key = 0;           // offset 0: four characters, first one most significant
    std::uint8_t reserved0[24] = {}; // offset 4
    std::uint32_t dataSize = 0;      // offset 28
    std::uint32_t dataType = 0;      // offset 32: packed like `key`
    std::uint8_t dataAttributes = 0; // offset 36
    std::uint8_t reserved1[3] = {};  // offset 37
    std::uint8_t result = 0;         // offset 40
    std::uint8_t status = 0;         // offset 41
    std::uint8_t command = 0;        // offset 42
    std::uint8_t reserved2 = 0;      // offset 43
    std::uint32_t index = 0;         // offset 44
    std::uint8_t bytes[32] = {};     // offset 48
};

static_assert(sizeof(SMCKeyData) == kKeyDataSize);
static_assert(offsetof(SMCKeyData, dataSize) == 28);
static_assert(offsetof(SMCKeyData, dataType) == 32);
static_assert(offsetof(SMCKeyData, result) == 40);
static_assert(offsetof(SMCKeyData, command) == 42);
static_assert(offsetof(SMCKeyData, index) == 44);
static_assert(offsetof(SMCKeyData, bytes) == 48);

// Packs four characters with the first as the most significant byte ("#KEY": '#' in bits 24-31).
constexpr std::uint32_t packKey(const char* four) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(four[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(four[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(four[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(four[3]));
}

// Writes the four characters of a packed key, most significant first, and a terminating zero.
inline void unpackKey(std::uint32_t packed, char out[5]) {
    out[0] = static_cast<char>((packed >> 24) & 0xFF);
    out[1] = static_cast<char>((packed >> 16) & 0xFF);
    out[2] = static_cast<char>((packed >> 8) & 0xFF);
    out[3] = static_cast<char>(packed & 0xFF);
    out[4] = 0;
}

// An input record: all zero but the key, the command and the data size.
inline SMCKeyData keyRecord(const char* key, std::uint8_t command, std::uint32_t dataSize = 0) {
    SMCKeyData record{};
    record.key = packKey(key);
    record.command = command;
    record.dataSize = dataSize;
    return record;
}

} // namespace ostrel::smc
