/*
 * Wraps the system and OpenSSL calls the signing code rests on: owned descriptors, path opening
 * that refuses links, reads at fixed offsets, SHA-256 and Ed25519. Data flows from openNoFollow,
 * whose descriptor goes to readAll or hashFile; both read through readExact, which leaves the file
 * position alone. Sha256 carries its failure along, so a caller may look only at the final digest.
 * Failures come back as an empty Fd, an empty optional or false. Nothing here judges trust.
 */
#include "Platform/CodeSigning/Detail.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ostrel::codesigning::detail {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this guard a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    // The caller now has to close the number; with -1 left behind, the destructor closes nothing.
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Fd openNoFollow(const std::filesystem::path& path, int flags, int base, const FolderCheck& check) {
    std::vector<std::string> components;
    // A trailing slash yields an empty last part, so "a/b/" gives the same components as "a/b".
    for (const auto& part : path.relative_path())
        if (!part.empty()) components.push_back(part.string());
    if (components.empty() && !path.has_root_directory()) return {};

    Fd current;
    int at = base;
    if (path.has_root_directory()) {
        // O_PATH needs no read permission on the folder; the descriptor serves only for fstat and
        // as the start of the next openat.
        current = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current) return {};
        at = current.get();
    }
    // With no check given every folder passes; a failed fstat counts as a refusal.
    auto checked = [&](int fd) {
        if (!check) return true;
        struct stat status {};
        return ::fstat(fd, &status) == 0 && check(status);
    };
    if (components.empty()) { // the root itself
        if (!checked(current.get())) return {};
        // An O_PATH descriptor cannot be read, so the root is opened afresh as "." with the
        // caller's flags.
        return Fd(::openat(current.get(), ".", flags | O_CLOEXEC));
    }
    if (path.has_root_directory() && !checked(current.get())) return {};
    // Stops before the last component: for "/a/b/c" the check sees "/", "a" and "b", but not "c",
    // nor the base of a relative path. The caller must examine those itself.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        // O_DIRECTORY matters here: O_PATH with O_NOFOLLOW alone would succeed on a symbolic link
        // and return the link itself.
        Fd next(::openat(at, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next || !checked(next.get())) return {};
        // The assignment closes the previous folder, so `at` must be refreshed before it is used
        // again.
        current = std::move(next);
        at = current.get();
    }
    return Fd(::openat(at, components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

bool readExact(int fd, void* into, std::size_t size, off_t offset) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        ssize_t got = ::pread(fd, bytes, size, offset);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended early, which is a failure here; short reads just go round
        // again.
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

std::optional<std::string> readAll(int fd, std::size_t limit) {
    struct stat status {};
    // The size is tested before the buffer is allocated, so `limit` also bounds the memory used.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) > limit)
        return std::nullopt;
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    if (!readExact(fd, content.data(), content.size(), 0)) return std::nullopt;
    char extra = 0;
    if (::pread(fd, &extra, 1, status.st_size) != 0) return std::nullopt; // grew while read
    return content;
}

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// Relies on ctx_ being declared before ok_, since members are initialised in that order.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1) {}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

bool Sha256::update(std::span<const std::uint8_t> bytes) {
    // Once false, ok_ stays false and peek returns nothing, so sha256 may ignore this result.
    ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
    return ok_;
}

std::optional<format::Digest> Sha256::peek() const {
    if (!ok_) return std::nullopt;
    // Finalising ends a context, so a copy is finalised and ctx_ can take more bytes.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    format::Digest digest{};
    unsigned int length = 0;
    bool done = copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, digest.data(), &length) == 1 &&
                length == digest.size();
    EVP_MD_CTX_free(copy);
    if (!done) return std::nullopt;
    return digest;
}

std::optional<format::Digest> sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.peek();
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// With length 100000 and size 150000 it reads 65536 and 34464 bytes, takes the prefix digest, then
// reads 50000 more for the whole. When both are equal, the two digests are the same.
std::optional<FileDigests> hashFile(int fd, std::uint64_t length, std::uint64_t size) {
    if (length > size) return std::nullopt;
    Sha256 hash;
    std::vector<std::uint8_t> buffer(1u << 16);
    FileDigests digests;
    std::uint64_t at = 0;
    auto feed = [&](std::uint64_t until) {
        while (at < until) {
            // A chunk never crosses `until`, so the first peek falls exactly at `length`.
            std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), until - at));
            if (!readExact(fd, buffer.data(), chunk, static_cast<off_t>(at))) return false;
            if (!hash.update({buffer.data(), chunk})) return false;
            at += chunk;
        }
        return true;
    };
    if (!feed(length)) return std::nullopt;
    auto prefix = hash.peek();
    if (!prefix || !feed(size)) return std::nullopt;
    auto whole = hash.peek();
    if (!whole) return std::nullopt;
    digests.prefix = *prefix;
    digests.whole = *whole;
    return digests;
}

bool verifyEd25519(const format::PublicKey& key, std::span<const std::uint8_t> message,
                   const format::Signature& signature) {
    Key pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 hashes internally; it also needs the whole
    // message in one call.
    bool valid = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                 EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return valid;
}

std::optional<format::Signature> signEd25519(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
    format::Signature signature{};
    // Goes in as the room available and comes back as the bytes written, hence the comparison
    // after signing.
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool done = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1 &&
                length == signature.size();
    EVP_MD_CTX_free(ctx);
    if (!done) return std::nullopt;
    return signature;
}

std::optional<format::PublicKey> rawPublicKey(EVP_PKEY* key) {
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
    format::PublicKey raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) return std::nullopt;
    return raw;
}

std::optional<format::PublicKey> parsePublicKeyPem(std::string_view pem) {
    // The BIO reads straight from `pem` without copying, so it must not outlive that text.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::nullopt;
    Key key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // A failed parse leaves a null key, which rawPublicKey turns into an empty result.
    return rawPublicKey(key.get());
}

} // namespace ostrel::codesigning::detail
