/*
 * Turns signatures, trailers and resource manifests into bytes or text and back. A signature blob
 * is a magic, a version and a run of tagged fields; codeDirectory puts the signed fields of that
 * run under a magic of its own, and notaryMessage wraps a code hash for the second signature. The
 * two parse methods accept a single spelling of each value, with fixed order and no repeats, so
 * parsed content has one encoding. They check form and ranges only; signatures and digests are not
 * verified here.
 */
#include "Platform/CodeSigning/SignatureFormat.hpp"

#include <algorithm>
#include <cstdio>

namespace ostrel::codesigning::format {

namespace {

constexpr std::string_view blobMagic = "OSCS";
constexpr std::uint8_t blobVersion = 1;
// The explicit length keeps the trailing zero byte, which a view made from the bare literal would
// drop. This magic and the notary's differ, so the bytes signed for one purpose can never equal
// those signed for the other.
constexpr std::string_view codeDirectoryMagic{"ostrel-code-directory-1\0", 24};
constexpr std::string_view notaryMagic{"ostrel-notarization-1\0", 22};
constexpr std::string_view manifestHeader = "ostrel-code-resources 2\n";

// The numbers are part of the stored format. They also set the field order and serve as bit
// positions in parse, so they must stay below 32.
enum Tag : std::uint8_t {
    identifierTag = 1,
    teamTag = 2,
    infoPlistTag = 3,
    codeDigestTag = 4,
    resourcesSealTag = 5,
    makerKeyTag = 6,
    makerSignatureTag = 7,
    notaryKeyTag = 8,
    notarySignatureTag = 9,
};

// Writes the tag, the length as four bytes with the lowest first, then the value. A 300-byte
// information dictionary starts 03 2C 01 00 00 and takes 305 bytes in all.
void putField(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> value) {
    out.push_back(tag);
    auto length = static_cast<std::uint32_t>(value.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), value.begin(), value.end());
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The fields that the maker's signature binds, in tag order.
void putSignedFields(std::vector<std::uint8_t>& out, const SignatureBlob& blob) {
    // Length prefixes keep neighbouring values apart: "ab" with "c" and "a" with "bc" give
    // different bytes to sign.
    putField(out, identifierTag, bytesOf(blob.identifier));
    putField(out, teamTag, bytesOf(blob.team));
    putField(out, infoPlistTag, bytesOf(blob.infoPlist));
    putField(out, codeDigestTag, blob.codeDigest);
    // Left out entirely when absent, so having no seal signs differently from having any seal
    // value.
    if (blob.resourcesSeal) putField(out, resourcesSealTag, *blob.resourcesSeal);
    // The key is among the signed bytes, so exchanging it changes the code directory.
    putField(out, makerKeyTag, blob.makerKey);
}

template <std::size_t N>
bool copyFixed(std::span<const std::uint8_t> value, std::array<std::uint8_t, N>& into) {
    if (value.size() != N) return false;
    std::copy(value.begin(), value.end(), into.begin());
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1; // upper case is refused: one spelling per digest
}

} // namespace

// Explicit ranges keep the result independent of the locale. Quotes are excluded, and the
// requirement text uses them to delimit the identifier.
bool validIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 255) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// Letters and digits only, so a team placed in a key file name such as "maker-TEAM.pem" cannot add
// a slash or a dot.
bool validTeam(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Holds neither signature, so adding a notarization later leaves these bytes, and their hash,
// unchanged.
std::vector<std::uint8_t> SignatureBlob::codeDirectory() const {
    std::vector<std::uint8_t> out(codeDirectoryMagic.begin(), codeDirectoryMagic.end());
    putSignedFields(out, *this);
    return out;
}

std::vector<std::uint8_t> SignatureBlob::encode() const {
    std::vector<std::uint8_t> out(blobMagic.begin(), blobMagic.end());
    out.push_back(blobVersion);
    putSignedFields(out, *this);
    putField(out, makerSignatureTag, makerSignature);
    if (notarization) {
        putField(out, notaryKeyTag, notarization->key);
        putField(out, notarySignatureTag, notarization->signature);
    }
    return out;
}

std::optional<SignatureBlob> SignatureBlob::parse(std::span<const std::uint8_t> bytes) {
    // The lower bound also makes the version byte at index 4 readable in the next test.
    if (bytes.size() > maxBlobSize || bytes.size() < blobMagic.size() + 1) return std::nullopt;
    if (!std::equal(blobMagic.begin(), blobMagic.end(), bytes.begin()) || bytes[blobMagic.size()] != blobVersion)
        return std::nullopt;

    SignatureBlob blob;
    std::uint32_t seen = 0;
    int lastTag = 0;
    std::size_t at = blobMagic.size() + 1;
    std::optional<PublicKey> notaryKey;
    std::optional<Signature> notarySignature;
    while (at < bytes.size()) {
        // `at` never passes the end, so this subtraction cannot wrap; five bytes are a tag and its
        // length.
        if (bytes.size() - at < 5) return std::nullopt;
        std::uint8_t tag = bytes[at];
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(bytes[at + 1 + i]) << (8 * i);
        at += 5;
        // Compared with what is left rather than added to `at`, so a huge length cannot overflow a
        // sum.
        if (length > bytes.size() - at) return std::nullopt;
        // Rising tags rule out repeats and reordering, and tag 0 fails because lastTag starts at
        // 0. The upper bound must come before the shift below, which is undefined from 32 on.
        if (tag <= lastTag || tag > notarySignatureTag) return std::nullopt;
        lastTag = tag;
        seen |= 1u << tag;
        auto value = bytes.subspan(at, length);
        at += length;
        std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
        switch (tag) {
        case identifierTag:
            if (!validIdentifier(text)) return std::nullopt;
            blob.identifier = text;
            break;
        case teamTag:
            if (!validTeam(text)) return std::nullopt;
            blob.team = text;
            break;
        case infoPlistTag:
            // An empty value is allowed here, but the field itself must be present.
            if (value.size() > maxInfoPlistSize) return std::nullopt;
            blob.infoPlist = text;
            break;
        case codeDigestTag:
            if (!copyFixed(value, blob.codeDigest)) return std::nullopt;
            break;
        case resourcesSealTag:
            // The optional is filled before the size is known to fit; a failure discards the whole
            // blob, so a half-made seal never gets out.
            if (!copyFixed(value, blob.resourcesSeal.emplace())) return std::nullopt;
            break;
        case makerKeyTag:
            if (!copyFixed(value, blob.makerKey)) return std::nullopt;
            break;
        case makerSignatureTag:
            if (!copyFixed(value, blob.makerSignature)) return std::nullopt;
            break;
        case notaryKeyTag:
            if (!copyFixed(value, notaryKey.emplace())) return std::nullopt;
            break;
        case notarySignatureTag:
            if (!copyFixed(value, notarySignature.emplace())) return std::nullopt;
            break;
        default: return std::nullopt;
        }
    }
    // These bits add up to 222. A blob without a seal or notarization gives exactly that; a seal
    // adds 32, making 254, and still passes.
    constexpr std::uint32_t required = (1u << identifierTag) | (1u << teamTag) | (1u << infoPlistTag) |
                                       (1u << codeDigestTag) | (1u << makerKeyTag) | (1u << makerSignatureTag);
    if ((seen & required) != required) return std::nullopt;
    // A notary key and its signature come together or not at all.
    if (notaryKey.has_value() != notarySignature.has_value()) return std::nullopt;
    if (notaryKey) blob.notarization = Notarization{*notaryKey, *notarySignature};
    return blob;
}

std::vector<std::uint8_t> notaryMessage(const Digest& uniqueCodeHash) {
    std::vector<std::uint8_t> out(notaryMagic.begin(), notaryMagic.end());
    out.insert(out.end(), uniqueCodeHash.begin(), uniqueCodeHash.end());
    return out;
}

// Returns the length as written. It has not been compared with any file size, so the caller must
// do that before using it.
std::optional<std::uint64_t> trailerBlobLength(std::span<const std::uint8_t> trailer) {
    if (trailer.size() != trailerSize) return std::nullopt;
    if (!std::equal(trailerMagic.begin(), trailerMagic.end(), trailer.begin() + 8)) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= static_cast<std::uint64_t>(trailer[i]) << (8 * i);
    return length;
}

std::array<std::uint8_t, trailerSize> makeTrailer(std::uint64_t blobLength) {
    std::array<std::uint8_t, trailerSize> out{};
    // Lowest byte first, matching trailerBlobLength: a length of 500 is stored as F4 01 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(blobLength >> (8 * i));
    std::copy(trailerMagic.begin(), trailerMagic.end(), out.begin() + 8);
    return out;
}

bool validRelativePath(std::string_view path) {
    if (path.empty() || path.size() > 1023) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view component = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        // Empty components cover a leading, doubled or trailing slash: for "a/", start becomes 2,
        // the end of the text, and the last component is empty. Refusing ".." keeps a path from
        // climbing out of its folder.
        if (component.empty() || component == "." || component == "..") return false;
        for (char c : component)
            if (c < 0x20 || c > 0x7e) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xf]);
    }
    return out;
}

bool validSealedMode(std::uint32_t mode) {
    // Clears the permission bits and leaves the file type: 0100755 becomes 0100000, a plain file.
    // Links, devices and sockets leave other values and are refused.
    std::uint32_t type = mode & ~std::uint32_t{07777};
    return type == 0040000 || type == 0100000;
}

std::string Manifest::encode() const {
    // Sorts a copy, since parse refuses entries out of order and the caller's list must stay as it
    // is.
    auto sorted = entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    std::string out(manifestHeader);
    for (const auto& entry : sorted) {
        // Room for six octal digits and the final zero. A sealed mode never needs more: 0100644
        // prints as "100644", a folder's 040755 as "040755".
        char mode[8];
        std::snprintf(mode, sizeof mode, "%06o", static_cast<unsigned>(entry.mode));
        out += mode;
        out += ' ';
        out += entry.digest ? hex(*entry.digest) : "-";
        out += ' ';
        out += entry.path;
        out += '\n';
    }
    return out;
}

std::optional<Manifest> Manifest::parse(std::string_view text) {
    if (text.size() > maxManifestSize || text.substr(0, manifestHeader.size()) != manifestHeader) return std::nullopt;
    text.remove_prefix(manifestHeader.size());
    Manifest manifest;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // The last line needs its line feed too, so a text cut off in mid-line is refused.
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Ten is the shortest line: six mode digits, a space, "- " and a path of one character.
        if (line.size() < 10 || line[6] != ' ') return std::nullopt;
        ManifestEntry entry;
        for (std::size_t i = 0; i < 6; ++i) {
            if (line[i] < '0' || line[i] > '7') return std::nullopt;
            // Builds the octal value digit by digit; six digits stay below 2^18, so it cannot
            // overflow.
            entry.mode = entry.mode * 8 + static_cast<std::uint32_t>(line[i] - '0');
        }
        if (!validSealedMode(entry.mode)) return std::nullopt;
        line.remove_prefix(7);
        // A dash is no hex digit, so it cannot be confused with the start of a digest.
        if (line.substr(0, 2) == "- ") {
            line.remove_prefix(2);
        } else {
            // 64 digits, a space and at least one path character; this also keeps the reads below
            // within the line.
            if (line.size() < 66 || line[64] != ' ') return std::nullopt;
            Digest digest{};
            for (std::size_t i = 0; i < digest.size(); ++i) {
                int high = hexValue(line[2 * i]), low = hexValue(line[2 * i + 1]);
                if (high < 0 || low < 0) return std::nullopt;
                // For example "a9" gives 10 * 16 + 9 = 169, which hex turns back into "a9".
                digest[i] = static_cast<std::uint8_t>(high * 16 + low);
            }
            if ((entry.mode & 0040000) != 0) return std::nullopt; // a folder has no digest
            entry.digest = digest;
            line.remove_prefix(65);
        }
        if (!validRelativePath(line)) return std::nullopt;
        // Strictly ascending: sorted and each path once, so there is one encoding per manifest.
        if (!manifest.entries.empty() && !(manifest.entries.back().path < line)) return std::nullopt;
        // Tested before the entry is added, so the list stops at the limit itself.
        if (manifest.entries.size() == maxManifestEntries) return std::nullopt;
        entry.path = line;
        manifest.entries.push_back(std::move(entry));
    }
    // A text with only the header gives a manifest without entries, not a failure.
    return manifest;
}

} // namespace ostrel::codesigning::format
