#pragma once

// Making signatures: for the build, the command-line tool and the tests. No program of the suite
// holds a private key; the build makes its own maker key in the build tree, tests make throw-away
// keys in their own folders. Failures throw SigningError. Free functions and a value type; safe
// from any thread as long as two calls do not sign the same path at once.

#include "Platform/CodeSigning/SignatureFormat.hpp"

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace ostrel::codesigning {

class SigningError : public std::runtime_error {
public:
    explicit SigningError(const std::string& message) : std::runtime_error(message) {}
};

// An Ed25519 private key. Immutable once made; copies share the key; safe from any thread.
class SigningKey {
public:
    static SigningKey generate();
    // A PEM private key file that is no link and is closed to group and others.
    static SigningKey load(const std::filesystem::path& file);
    // Writes a new file of mode 0600; an existing file is never overwritten.
    void save(const std::filesystem::path& file) const;

    format::PublicKey publicKey() const;
    std::string publicKeyPem() const;
    format::Signature sign(std::span<const std::uint8_t> message) const;

private:
    explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// Signs a single program in place: the signature, with `infoPlist` embedded, is appended to the
// file (an earlier signature is replaced). The file is rewritten atomically with its mode kept.
void signProgram(const std::filesystem::path& program, std::string_view identifier, std::string_view team,
                 std::string_view infoPlist, const SigningKey& key);

// Seals a bundle: writes the manifest of every file but the main executable into
// "Contents/_CodeSignature/CodeResources" and signs the main executable with the bundle's
// Info.plist and the manifest's digest. Nested programs must be signed before.
void signBundle(const std::filesystem::path& bundle, std::string_view identifier, std::string_view team,
                const SigningKey& key);

// Adds the notary's signature to a signed program or bundle (its main executable).
void notarize(const std::filesystem::path& code, const SigningKey& notary);

// Puts a key's public half into a trust-store folder ("maker-TEAM.pem" or "notary.pem", mode 0644),
// creating the folder (mode 0755) when it is missing.
void trustMaker(const std::filesystem::path& store, std::string_view team, const SigningKey& key);
void trustNotary(const std::filesystem::path& store, const SigningKey& key);

} // namespace ostrel::codesigning
