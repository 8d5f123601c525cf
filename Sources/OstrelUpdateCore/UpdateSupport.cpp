/*
 * Small helpers shared by the update code: raising errors, UUIDs, UTF-8 repair, path text and
 * strict integer parsing. They keep no state, but relative paths depend on the working directory
 * and the temporary folder on the effective user.
 */
#include "OstrelUpdateCore/UpdateSupport.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace ostrel::update {

// Takes errno as it stands, so call it directly after the failing system call, before anything
// else can overwrite it.
void platformError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void fail(const char* sentence) { throw UpdateFailure(sentence); }

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool isUUID(std::string_view text) { return Uuid::parse(text).has_value(); }

std::string makeUUID() { return Uuid::random().uuidString(); }

std::string repairUTF8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int need = 0;
        // The range of the second byte depends on the lead byte. The narrower limits below shut
        // out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2, hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        // On a bad byte the scan stops without consuming it. E2 82 41 gives one replacement and
        // then "A"; E0 80 gives two, because 80 fails the A0 limit and then can't start a sequence
        // itself.
        std::size_t j = i + 1;
        int have = 0;
        while (have < need && j < n) {
            auto c = static_cast<std::uint8_t>(bytes[j]);
            bool ok = have == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
            ++j, ++have;
        }
        if (have == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += replacement; // the whole maximal subpart becomes one replacement character
        }
        i = j;
    }
    return out;
}

// Works on the text only and resolves no symbolic links: "/a/./b/../c/" becomes "/a/c". Without a
// readable working directory, a relative path is taken from "/".
std::string standardizedPath(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    if (p.is_relative()) {
        std::error_code error;
        auto cwd = std::filesystem::current_path(error);
        p = (error ? std::filesystem::path("/") : cwd) / p;
    }
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Trailing slashes are ignored, so "/a/b/" gives "b"; "/" alone gives an empty string.
std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string temporaryFolder() {
    // Root gets a fixed folder, because temp_directory_path follows environment variables such as
    // TMPDIR.
    if (::geteuid() == 0) return "/tmp";
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : folder.string();
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative side, which holds one value more.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = INT64_MIN;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests before multiplying, as signed overflow is undefined. At -922337203685477580 a next
        // digit 8 reaches exactly the lowest value, while for 9 the bound is -922337203685477579
        // and the text is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign ends up here; its negation doesn't fit in 64
        // bits.
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

} // namespace ostrel::update
