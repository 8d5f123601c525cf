/*
 * Carries the reader's key reads to the tq_smc_ routines over one connection handle, where 0 means
 * closed. Failures come back as text or an empty result, not as exceptions, and the metadata cache
 * is emptied whenever the connection is opened or closed. Key names are repaired to valid UTF-8
 * before they are returned.
 */
#include "FanCore/SMCTelemetryTransport.hpp"

#include <cstring>

#include "FanCore/StatusText.hpp"

namespace ostrel {

namespace {

std::string typeText(const TQSMCValue& value) { return std::string(value.type, strnlen(value.type, 4)); }

} // namespace

std::optional<std::string> LiveSMCTelemetryTransport::open() {
    if (connection_ != 0) return std::nullopt;
    metadata_.clear();
    const auto status = tq_smc_open(&connection_);
    if (status != ioreturn::kSuccess) {
        // A failed open may leave a handle behind; it is not ours to use.
        connection_ = 0;
        return "Нет доступа к AppleSMC: 0x" + statusHex(status);
    }
    return std::nullopt;
}

void LiveSMCTelemetryTransport::close() {
    tq_smc_close(connection_);
    connection_ = 0;
    metadata_.clear();
}

SMCKeyRead LiveSMCTelemetryTransport::read(const std::string& key) {
    TQSMCValue value{};
    const std::int32_t status = tq_smc_read_cached(connection_, key.c_str(), &value, &metadata_);
    if (status != ioreturn::kSuccess) {
        SMCKeyRead out;
        // A failed read still passes on the type if value.size was filled, which lets discover()
        // keep that key.
        if (value.size != 0) out.type = typeText(value);
        out.error = "SMC " + key + ": 0x" + statusHex(status);
        return out;
    }
    SMCKeyRead out;
    out.type = typeText(value);
    double number = 0;
    if (tq_smc_decode(&value, &number)) out.value = number;
    else out.error = "Формат " + *out.type + " не поддерживается";
    return out;
}

std::optional<std::string> LiveSMCTelemetryTransport::key(std::uint32_t index) {
    char name[5] = {};
    if (tq_smc_key_at(connection_, index, name) != ioreturn::kSuccess) return std::nullopt;
    return repairedUTF8(std::string_view(name, strnlen(name, 4)));
}

std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the length, and 0 marks a byte that can't start a sequence, such as
        // a stray continuation byte.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = length != 0 && i + length <= bytes.size() && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
        for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && length == 3) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0); // overlong, surrogates
        }
        if (ok && length == 4) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            // Rejects overlong forms below U+10000 and values above U+10FFFF.
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // Just one byte is replaced and the scan resumes at the next, so C3 41 becomes U+FFFD
            // followed by A, and the valid letter isn't lost.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

} // namespace ostrel
