/*
 * Turns a value into tagged bytes and back. Writing walks the value recursively and appends a tag
 * byte and then the payload; reading walks the bytes with one cursor and gives up at the first
 * thing that does not fit. Both sides must agree on the tags, the little-endian numbers and the
 * key order, so a change to one needs the matching change in the other.
 */
#include "Platform/XPC/Object.hpp"

#include <cstring>

namespace ostrel::xpc {
namespace {

// These numbers are the wire format, so both ends must use the same ones. A Boolean has no
// payload, its tag is the whole value; 0 is no tag and is refused when read.
enum Tag : std::uint8_t {
    tagFalse = 1,
    tagTrue = 2,
    tagInt64 = 3,
    tagString = 4,
    tagData = 5,
    tagArray = 6,
    tagDictionary = 7
};

// Lowest byte first, whatever the machine's own order: 300 (0x12C) becomes 2C 01 00 00.
void putU32(Data& out, std::size_t value) {
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putBytes(Data& out, const void* bytes, std::size_t size) {
    putU32(out, size);
    auto p = static_cast<const std::uint8_t*>(bytes);
    out.insert(out.end(), p, p + size);
}

// Writer and this function call each other for nested values. A dictionary is written in the map's
// order, which is the ascending key order that decoding demands.
void put(Data& out, const Object& value) {
    struct Writer {
        Data& out;
        void operator()(bool v) const { out.push_back(v ? tagTrue : tagFalse); }
        void operator()(std::int64_t v) const {
            out.push_back(tagInt64);
            auto u = static_cast<std::uint64_t>(v);
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
        }
        void operator()(const std::string& v) const {
            out.push_back(tagString);
            putBytes(out, v.data(), v.size());
        }
        void operator()(const Data& v) const {
            out.push_back(tagData);
            putBytes(out, v.data(), v.size());
        }
        void operator()(const Array& v) const {
            out.push_back(tagArray);
            putU32(out, v.size());
            for (const auto& element : v) put(out, element);
        }
        void operator()(const Dictionary& v) const {
            out.push_back(tagDictionary);
            putU32(out, v.size());
            for (const auto& [key, element] : v) {
                putBytes(out, key.data(), key.size());
                put(out, element);
            }
        }
    };
    std::visit(Writer{out}, value.storage());
}

// Well-formed UTF-8 without NUL: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validText(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t c = s[i];
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t min, cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte counts as one of those left, so this keeps i + extra inside the text: a
        // lead E2 (extra 2) with 2 bytes left is refused.
        if (s.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // C0 AF decodes to 0x2F, below its minimum 0x80, and is overlong; ED A0 80 decodes to
        // 0xD800, a surrogate.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// A cursor over bytes it does not own, which must outlive it. Each read checks left() before it
// moves, so position_ never passes the end and left() cannot wrap. A failed read does not put the
// cursor back: the whole decoding is abandoned then.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return position_ == bytes_.size(); }

    // Reads one value, calling itself for elements. `depth` counts the containers around it:
    // starting from 0, the sixteenth nested array is read at depth 15 and accepted, an array
    // inside that one is refused, but a plain value there is still fine.
    std::optional<Object> value(int depth) {
        auto tag = byte();
        if (!tag) return std::nullopt;
        switch (*tag) {
        case tagFalse: return Object(false);
        case tagTrue: return Object(true);
        case tagInt64: {
            if (left() < 8) return std::nullopt;
            std::uint64_t u = 0;
            for (int i = 0; i < 8; ++i)
                u |= static_cast<std::uint64_t>(bytes_[position_ + static_cast<std::size_t>(i)]) << (8 * i);
            position_ += 8;
            return Object(static_cast<std::int64_t>(u));
        }
        case tagString: {
            auto text = string();
            if (!text) return std::nullopt;
            return Object(std::move(*text));
        }
        case tagData: {
            auto span = sized();
            if (!span) return std::nullopt;
            return Object(Data(span->begin(), span->end()));
        }
        case tagArray: {
            if (depth >= maxDepth) return std::nullopt;
            auto count = u32();
            // Every element takes at least one byte: a count beyond what is left is a lie.
            if (!count || *count > left()) return std::nullopt;
            Array elements;
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto element = value(depth + 1);
                if (!element) return std::nullopt;
                elements.push_back(std::move(*element));
            }
            return Object(std::move(elements));
        }
        case tagDictionary: {
            if (depth >= maxDepth) return std::nullopt;
            auto count = u32();
            // With 14 bytes left at most 2 entries fit, so a count of 3 is refused before the loop
            // starts.
            if (!count || *count > left() / 5) return std::nullopt; // a key length and a tag at least
            Dictionary entries;
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto key = string();
                // Ascending keys: one canonical form, and no key twice.
                if (!key || (!entries.empty() && !(entries.rbegin()->first < *key))) return std::nullopt;
                auto element = value(depth + 1);
                if (!element) return std::nullopt;
                entries.emplace_hint(entries.end(), std::move(*key), std::move(*element));
            }
            return Object(std::move(entries));
        }
        default: return std::nullopt;
        }
    }

private:
    std::size_t left() const { return bytes_.size() - position_; }

    std::optional<std::uint8_t> byte() {
        if (left() < 1) return std::nullopt;
        return bytes_[position_++];
    }

    std::optional<std::uint32_t> u32() {
        if (left() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(bytes_[position_ + static_cast<std::size_t>(i)]) << (8 * i);
        position_ += 4;
        return v;
    }

    std::optional<std::span<const std::uint8_t>> sized() {
        auto size = u32();
        if (!size || *size > left()) return std::nullopt;
        auto span = bytes_.subspan(position_, *size);
        position_ += *size;
        return span;
    }

    std::optional<std::string> string() {
        auto span = sized();
        if (!span || !validText(*span)) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(span->data()), span->size());
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

} // namespace

const Object* find(const Dictionary& dictionary, std::string_view key) {
    // The map's transparent comparison takes the view without building a string. The result points
    // into the dictionary and lasts only as long as the entry.
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}

Data encode(const Object& value) {
    Data out;
    put(out, value);
    return out;
}

std::optional<Object> decode(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    auto value = reader.value(0);
    // The byte 01 alone is false; 01 01 is refused, because a byte is left over. Empty input fails
    // in value().
    if (!value || !reader.atEnd()) return std::nullopt;
    return value;
}

} // namespace ostrel::xpc
