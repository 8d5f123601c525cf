/*
 * Reads and changes a fan's mode, its target speed and the Ftst byte through a small set of SMC
 * keys. Each writer first reads its key, because that read supplies the size and type the write
 * must carry, then changes the bytes and hands the value to write_narrow, which checks key and
 * value before the call goes out. The Intel routines combine a mode key per fan with one bit per
 * fan in the shared FS! mask, and either of the two may be absent. Nothing is kept here between
 * calls; the optional key cache belongs to the caller.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "CFanControl/CFanControl.hpp"
#include "Platform/SMC/SMC.hpp"

namespace ostrel {

namespace {

bool isFanDigit(char c) { return c >= '0' && c <= '7'; }

// These four tests look at four bytes without checking the length, so the key must already be
// known to have four characters.
bool isModeKey(const char* k) { return k[0] == 'F' && isFanDigit(k[1]) && (k[2] == 'm' || k[2] == 'M') && k[3] == 'd'; }
bool isTargetKey(const char* k) { return k[0] == 'F' && isFanDigit(k[1]) && k[2] == 'T' && k[3] == 'g'; }
bool isUnlockKey(const char* k) { return std::memcmp(k, "Ftst", 4) == 0; }
bool isForceMaskKey(const char* k) { return std::memcmp(k, "FS! ", 4) == 0; }

// Five bytes are compared, so the terminating zero counts as well as the trailing blank in names
// such as "ui8 ".
bool hasType(const TQSMCValue& value, std::uint32_t size, const char* type) {
    return value.size == size && std::memcmp(value.type, type, 5) == 0;
}

// The one SMC write of the system: only fan keys, only values that fit the key's role. Reached only
// through the writers below.
std::int32_t write_narrow(std::uint32_t connection, const char* key, const TQSMCValue* value) {
    // The null test has to come before strlen. The key is judged before the value, so a key
    // outside the list gives kNotPermitted even when the value is null too.
    if (connection == 0 || key == nullptr || std::strlen(key) != 4) return ioreturn::kNotPermitted;
    const bool mode = isModeKey(key), target = isTargetKey(key), unlock = isUnlockKey(key), mask = isForceMaskKey(key);
    if (!mode && !target && !unlock && !mask) return ioreturn::kNotPermitted;

    if (value == nullptr) return ioreturn::kBadArgument;
    // Only 0 and 1 can be written to these keys. A mode byte of 3, which the Intel reader accepts,
    // is refused here.
    if (mode || unlock) {
        if (!hasType(*value, 1, "ui8 ") || value->bytes[0] > 1) return ioreturn::kBadArgument;
    } else if (target) {
        if (!hasType(*value, 2, "fpe2") && !hasType(*value, 4, "flt ")) return ioreturn::kBadArgument;
    } else if (!hasType(*value, 2, "ui16")) {
        return ioreturn::kBadArgument;
    }

    // The type checks above leave only sizes 1, 2 and 4, which bounds the copy into the record.
    smc::SMCKeyData input = smc::keyRecord(key, smc::kCommandWrite, value->size);
    smc::SMCKeyData output{};
    std::memcpy(input.bytes, value->bytes, value->size);
    std::size_t outputSize = smc::kKeyDataSize;
    std::int32_t status = smc::callStructMethod(connection, smc::kSelectorKeyData, &input, &output, &outputSize);
    if (status != ioreturn::kSuccess) return status;
    // The call itself can succeed while the SMC reports a failure in its result byte, so both are
    // tested.
    if (outputSize != smc::kKeyDataSize || output.result != smc::kResultSuccess) return ioreturn::kError;
    return ioreturn::kSuccess;
}

// Reads F<i>md, or F<i>Md on firmware without it; `key` holds the name that answered.
std::int32_t mode_value(std::uint32_t connection, std::int32_t fan, char key[5], TQSMCValue* value,
                        TQSMCKeyCache* cache) {
    // The cast turns a negative fan into a large number, -1 into 4294967295, so one comparison
    // refuses both ends of the range.
    if (static_cast<std::uint32_t>(fan) > 7) return ioreturn::kBadArgument;
    std::snprintf(key, 5, "F%dmd", static_cast<int>(fan));
    std::int32_t status = tq_smc_read_cached(connection, key, value, cache);
    // Only a missing key leads to the second spelling. Other failures are returned as they are,
    // with the first name left in `key`.
    if (status == ioreturn::kNotFound) {
        std::snprintf(key, 5, "F%dMd", static_cast<int>(fan));
        status = tq_smc_read_cached(connection, key, value, cache);
    }
    if (status != ioreturn::kSuccess) return status;
    if (!hasType(*value, 1, "ui8 ")) return ioreturn::kUnsupported;
    return ioreturn::kSuccess;
}

// The high byte comes first: bytes 0x01 0x04 give 0x0104, which has bits 2 and 8 set.
std::uint16_t maskOf(const TQSMCValue& value) { return static_cast<std::uint16_t>(value.bytes[0] << 8 | value.bytes[1]); }

// Both Intel reads, always made; the combined failure as the Intel routines report it.
struct IntelModeState {
    char key[5] = {};
    TQSMCValue mode{};
    TQSMCValue mask{};
    // The two statuses are kept apart because one missing key is not a failure; callers look here
    // to see which half they can use.
    std::int32_t modeStatus = ioreturn::kSuccess;
    std::int32_t maskStatus = ioreturn::kSuccess;
};

std::int32_t readIntelState(std::uint32_t connection, std::int32_t fan, IntelModeState& state, TQSMCKeyCache* cache) {
    state.modeStatus = mode_value(connection, fan, state.key, &state.mode, cache);
    state.maskStatus = tq_smc_read_cached(connection, "FS! ", &state.mask, cache);
    if (state.maskStatus == ioreturn::kSuccess && !hasType(state.mask, 2, "ui16"))
        state.maskStatus = ioreturn::kUnsupported;
    // A real failure of the mode read is reported before one of the mask read. kNotFound is
    // returned only when both keys are missing, so after success at least one half is usable.
    if (state.modeStatus != ioreturn::kSuccess && state.modeStatus != ioreturn::kNotFound) return state.modeStatus;
    if (state.maskStatus != ioreturn::kSuccess && state.maskStatus != ioreturn::kNotFound) return state.maskStatus;
    if (state.modeStatus == ioreturn::kNotFound && state.maskStatus == ioreturn::kNotFound) return ioreturn::kNotFound;
    return ioreturn::kSuccess;
}

bool validIntelModeByte(std::uint8_t byte) { return byte == 0 || byte == 1 || byte == 3; }

std::int32_t writeUnlock(std::uint32_t connection, std::uint8_t byte, TQSMCKeyCache* cache) {
    TQSMCValue value{};
    // The read fills in size and type, and proves that the key exists, before its byte is
    // replaced.
    std::int32_t status = tq_smc_read_cached(connection, "Ftst", &value, cache);
    if (status != ioreturn::kSuccess) return status;
    if (!hasType(value, 1, "ui8 ")) return ioreturn::kUnsupported;
    value.bytes[0] = byte;
    return write_narrow(connection, "Ftst", &value);
}

} // namespace

std::int32_t ov_mode(std::uint32_t connection, std::int32_t fan, std::int32_t* mode, TQSMCKeyCache* cache) {
    if (mode == nullptr) return ioreturn::kBadArgument;
    char key[5];
    TQSMCValue value{};
    std::int32_t status = mode_value(connection, fan, key, &value, cache);
    // On failure `*mode` is left untouched. On success it receives the raw byte, with no range
    // check, unlike in ov_intel_mode.
    if (status != ioreturn::kSuccess) return status;
    *mode = value.bytes[0];
    return ioreturn::kSuccess;
}

std::int32_t ov_set_mode(std::uint32_t connection, std::int32_t fan, std::int32_t mode, TQSMCKeyCache* cache) {
    if (mode != 0 && mode != 1) return ioreturn::kBadArgument;
    char key[5];
    TQSMCValue value{};
    std::int32_t status = mode_value(connection, fan, key, &value, cache);
    if (status != ioreturn::kSuccess) return status;
    // `key` holds the spelling that answered the read, so the write goes to that same key.
    value.bytes[0] = static_cast<std::uint8_t>(mode);
    return write_narrow(connection, key, &value);
}

std::int32_t ov_intel_mode(std::uint32_t connection, std::int32_t fan, std::int32_t* mode, TQSMCKeyCache* cache) {
    if (fan < 0 || fan > 7 || mode == nullptr) return ioreturn::kBadArgument;
    IntelModeState state;
    std::int32_t status = readIntelState(connection, fan, state, cache);
    if (status != ioreturn::kSuccess) return status;

    const bool maskRead = state.maskStatus == ioreturn::kSuccess;
    // The shift binds tighter than the `&`: for fan 2 and mask 0x0004 the shift gives 1, so the
    // fan counts as forced. A missing mask counts as no bit set.
    const bool forcedByMask = maskRead && (maskOf(state.mask) >> fan & 1u) != 0;
    if (state.modeStatus == ioreturn::kSuccess) {
        // A set mask bit overrides the mode byte: byte 3 is reported as 1 when the bit is set and
        // as 3 when it is clear.
        std::uint8_t byte = state.mode.bytes[0];
        if (!validIntelModeByte(byte)) return ioreturn::kUnsupported;
        *mode = byte == 1 || forcedByMask ? 1 : byte;
    } else {
        *mode = forcedByMask ? 1 : 0;
    }
    return ioreturn::kSuccess;
}

// Writes the mode key first and the mask second, using whichever of them exist. When the mode
// write fails, the mask is not touched.
std::int32_t ov_intel_set_mode(std::uint32_t connection, std::int32_t fan, std::int32_t mode, TQSMCKeyCache* cache) {
    if (fan < 0 || fan > 7 || (mode != 0 && mode != 1)) return ioreturn::kBadArgument;
    IntelModeState state;
    std::int32_t status = readIntelState(connection, fan, state, cache);
    if (status != ioreturn::kSuccess) return status;

    if (state.modeStatus == ioreturn::kSuccess) {
        if (!validIntelModeByte(state.mode.bytes[0])) return ioreturn::kUnsupported;
        state.mode.bytes[0] = static_cast<std::uint8_t>(mode);
        status = write_narrow(connection, state.key, &state.mode);
        if (status != ioreturn::kSuccess) return status;
        // Without a mask key the mode write was the whole job. Past this point the mask has been
        // read successfully, since readIntelState refuses the case where both are missing.
        if (state.maskStatus == ioreturn::kNotFound) return status;
    }

    // The mask is shared by the fans, so only this fan's bit may change. With mask 0x0001, setting
    // fan 2 gives 0x0005; clearing fan 0 after that gives 0x0004.
    std::uint16_t mask = maskOf(state.mask);
    auto bit = static_cast<std::uint16_t>(1u << fan);
    std::uint16_t updated = mode == 1 ? static_cast<std::uint16_t>(mask | bit) : static_cast<std::uint16_t>(mask & ~bit);
    // An unchanged mask needs no second write.
    if (updated == mask) return ioreturn::kSuccess;
    state.mask.bytes[0] = static_cast<std::uint8_t>(updated >> 8);
    state.mask.bytes[1] = static_cast<std::uint8_t>(updated & 0xFF);
    return write_narrow(connection, "FS! ", &state.mask);
}

std::int32_t ov_set_target(std::uint32_t connection, std::int32_t fan, double rpm, TQSMCKeyCache* cache) {
    if (static_cast<std::uint32_t>(fan) > 7) return ioreturn::kBadArgument;
    char key[5];
    std::snprintf(key, sizeof(key), "F%dTg", static_cast<int>(fan));
    TQSMCValue value{};
    // The key's own type decides below how the speed is encoded. A failed read is reported before
    // a bad `rpm` is.
    std::int32_t status = tq_smc_read_cached(connection, key, &value, cache);
    if (status != ioreturn::kSuccess) return status;
    // The upper limit keeps the fpe2 form within 16 bits: 16383 * 4 is 65532.
    if (!std::isfinite(rpm) || rpm < 0 || rpm > 16383) return ioreturn::kBadArgument;
    if (rpm == 0) rpm = 0; // -0.0 is written as 0

    // Clears the speed just read, while size and type stay for the write.
    std::memset(value.bytes, 0, sizeof(value.bytes));
    if (hasType(value, 4, "flt ")) {
        auto speed = static_cast<float>(rpm);
        std::memcpy(value.bytes, &speed, 4); // the host's (little-endian) order
    } else if (hasType(value, 2, "fpe2")) {
        // Quarter steps, rounded to the nearest and stored high byte first: 1200.3 becomes 4801,
        // or 0x12 0xC1, which reads back as 1200.25.
        auto raw = static_cast<std::uint16_t>(std::lround(rpm * 4));
        value.bytes[0] = static_cast<std::uint8_t>(raw >> 8);
        value.bytes[1] = static_cast<std::uint8_t>(raw & 0xFF);
    } else {
        return ioreturn::kBadArgument;
    }
    return write_narrow(connection, key, &value);
}

std::int32_t ov_unlock(std::uint32_t connection, TQSMCKeyCache* cache) { return writeUnlock(connection, 1, cache); }

std::int32_t ov_reset_unlock(std::uint32_t connection, TQSMCKeyCache* cache) { return writeUnlock(connection, 0, cache); }

} // namespace ostrel
