#pragma once

// Internals shared by validation, signing and the tools: descriptors, link-free opening, reading
// and the few OpenSSL calls. Not part of the public interface. Free functions; safe from any thread.

#include "Platform/CodeSigning/SignatureFormat.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace ostrel::codesigning::detail {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// Called with the status of every folder passed on the way; false stops the walk.
using FolderCheck = std::function<bool(const struct stat&)>;

// Opens `path` one component at a time, never following a symbolic link in any of them. Relative
// paths start at `base` (the working directory by default). `flags` apply to the last component and
// always gain O_NOFOLLOW and O_CLOEXEC. An empty Fd on any failure.
Fd openNoFollow(const std::filesystem::path& path, int flags, int base = AT_FDCWD, const FolderCheck& check = {});

// The whole content of an open regular file, read from its start; nothing when it is larger than
// `limit` or changes size while being read.
std::optional<std::string> readAll(int fd, std::size_t limit);
bool readExact(int fd, void* into, std::size_t size, off_t offset);

// The most a PEM key file may hold.
constexpr std::size_t maxKeyFileSize = 16 * 1024;

// Owned OpenSSL key.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Streaming SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool update(std::span<const std::uint8_t> bytes);
    // The digest of everything so far; hashing may continue afterwards.
    std::optional<format::Digest> peek() const;
    bool ok() const { return ok_; }

private:
    EVP_MD_CTX* ctx_;
    bool ok_;
};

std::optional<format::Digest> sha256(std::span<const std::uint8_t> bytes);
std::span<const std::uint8_t> bytesOf(std::string_view text);

// Hashes the first `length` bytes of an open file and then the rest of it: the digest of the code
// and the digest of the whole file in one pass.
struct FileDigests {
    format::Digest prefix{};
    format::Digest whole{};
};
std::optional<FileDigests> hashFile(int fd, std::uint64_t length, std::uint64_t size);

bool verifyEd25519(const format::PublicKey& key, std::span<const std::uint8_t> message,
                   const format::Signature& signature);
std::optional<format::Signature> signEd25519(EVP_PKEY* key, std::span<const std::uint8_t> message);
std::optional<format::PublicKey> rawPublicKey(EVP_PKEY* key);
// An Ed25519 public key from PEM text; nothing for any other kind of key or text.
std::optional<format::PublicKey> parsePublicKeyPem(std::string_view pem);

} // namespace ostrel::codesigning::detail
