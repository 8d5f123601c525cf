#pragma once

// The bytes of a signature: the blob appended to a program and the manifest of a bundle. Both come
// from files that anyone may have written, and root programs parse them, so the parsers accept one
// exact form and refuse everything else. Pure functions; safe from any thread.
//
// A signed program file is laid out as
//   code bytes | blob | blob length (8 bytes, little-endian) | "OSTRSIG1"
// and the blob as "OSCS", a version byte (1), then fields, each a tag byte, a 4-byte little-endian
// length and the value, in strictly ascending tag order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::codesigning::format {

using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view trailerMagic = "OSTRSIG1";
inline constexpr std::size_t trailerSize = 16;
inline constexpr std::size_t maxBlobSize = 1u << 20;
inline constexpr std::size_t maxInfoPlistSize = 256u * 1024;
inline constexpr std::size_t maxManifestSize = 8u << 20;
inline constexpr std::size_t maxManifestEntries = 10000;

// Identifiers: 1–255 of letters, digits, ".", "-", "_". Teams: 1–64 letters or digits.
bool validIdentifier(std::string_view text);
bool validTeam(std::string_view text);

struct Notarization {
    PublicKey key{};
    Signature signature{};
    bool operator==(const Notarization&) const = default;
};

struct SignatureBlob {
    std::string identifier;
    std::string team;
    std::string infoPlist;               // may be empty
    Digest codeDigest{};                 // SHA-256 of the code bytes before the blob
    std::optional<Digest> resourcesSeal; // SHA-256 of the bundle manifest; only a bundle's main executable
    PublicKey makerKey{};
    Signature makerSignature{};               // over codeDirectory()
    std::optional<Notarization> notarization; // over notaryMessage(uniqueCodeHash)

    // The bytes the maker signs: everything the signature binds.
    std::vector<std::uint8_t> codeDirectory() const;
    std::vector<std::uint8_t> encode() const;
    static std::optional<SignatureBlob> parse(std::span<const std::uint8_t> bytes);

    bool operator==(const SignatureBlob&) const = default;
};

// The bytes the notary signs for code whose unique code hash is given.
std::vector<std::uint8_t> notaryMessage(const Digest& uniqueCodeHash);

// The blob length a trailer announces, or nothing when the bytes are no trailer.
std::optional<std::uint64_t> trailerBlobLength(std::span<const std::uint8_t> trailer);
std::array<std::uint8_t, trailerSize> makeTrailer(std::uint64_t blobLength);

// "Contents/_CodeSignature/CodeResources": the header line, then one line per folder and file,
// "<mode> <digest> <relative path>\n", sorted by path, each path once. The mode is six octal digits,
// the type (040 folder, 100 file) and the permission bits (of a folder only its write and special bits); the digest is 64
// lower-case hex digits, or "-" for a folder and for the main executable, which its own signature seals. Paths: printable
// ASCII components without "." or "..", separated by single "/".
struct ManifestEntry {
    // The mode a manifest records for an item of `mode` (type and permission bits). A folder keeps
    // only its write and special bits: who may change it is sealed, who may look into it is not, so a
    // private copy of a bundle (folders 0700) still carries the bundle's seal.
    static constexpr std::uint32_t sealedMode(std::uint32_t mode) {
        constexpr std::uint32_t typeBits = 0170000, folderType = 0040000;
        return (mode & typeBits) == folderType ? (mode & (typeBits | 07222)) : (mode & (typeBits | 07777));
    }

    // Whether this item, as found now, still matches `sealed`. A file may have lost permission bits
    // since it was sealed, never gained one, and stays executable or not: the copies an update
    // installs are written 0755 or 0644 whatever modes the signed tree carried (0777, setuid).
    bool matches(const ManifestEntry& sealed) const {
        constexpr std::uint32_t typeBits = 0170000, fileType = 0100000;
        if (path != sealed.path || digest != sealed.digest) return false;
        if ((mode & typeBits) != fileType || (sealed.mode & typeBits) != fileType) return mode == sealed.mode;
        return (mode & ~sealed.mode) == 0 && ((mode & 0111) != 0) == ((sealed.mode & 0111) != 0);
    }

    std::string path;
    std::uint32_t mode = 0;
    std::optional<Digest> digest;
    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    std::vector<ManifestEntry> entries;

    std::string encode() const;
    static std::optional<Manifest> parse(std::string_view text);
};

// A sealable mode: a folder or a plain file with permission bits only.
bool validSealedMode(std::uint32_t mode);

bool validRelativePath(std::string_view path);
std::string hex(std::span<const std::uint8_t> bytes);

} // namespace ostrel::codesigning::format
