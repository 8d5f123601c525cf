#pragma once

// Code signatures on Linux: the trust root of the suite.
//
// A signature binds a signing identifier, a team identifier and the digest of the code with an
// Ed25519 key of a maker. A single program carries its signature appended to its file, together
// with an embedded information dictionary (a property list). A bundle is sealed by its main
// executable's signature, which also covers the bundle's Info.plist and the manifest of every other
// file in "Contents/_CodeSignature/CodeResources"; the programs nested in the bundle carry their
// own signatures. Notarization is a second signature, by the notary key, over the signed code.
//
// Keys are trusted only through the trust store: root-owned files in a fixed folder, checked before
// every use. Validation never throws and fails closed: every error is a status other than `valid`.
// Nothing here reads through a symbolic link (the one exception is the kernel's /proc/<pid>/exe,
// which names the running image itself).
//
// All functions are free of shared state and may be called from any thread at the same time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::codesigning {

// The outcome of a validation, with the platform's meanings.
enum class SigningStatus {
    valid,
    codeNotFound,          // missing, unreadable, a symbolic link, not a file or bundle, process gone
    unsignedCode,          // carries no signature at all
    invalidSignature,      // malformed signature, digest mismatch, or a signature that does not verify
    resourcesModified,     // a bundle file missing, added, changed, or not a plain file or folder
    nestedCodeInvalid,     // a program inside the bundle is unsigned, invalid, untrusted or of another team
    notTrusted,            // signed by a key the trust store does not hold for that team
    trustStoreUnavailable, // the trust store is missing, unreadable, a link or open to writing by others
    invalidRequirement,    // the requirement text is not of the one accepted form
    requirementNotMet,     // valid and trusted, but another identifier, team, or not notarized
};

// A stable number per status (0 for valid), for records and exit statuses.
int statusCode(SigningStatus status);
// A short English description for logs and the command-line tools.
std::string_view describe(SigningStatus status);

// A code requirement of exactly this form, nothing before or after:
//   anchor apple generic and certificate leaf[subject.OU] = "TEAM" and identifier "ID"
// optionally followed by " and notarized". Any other text is refused.
struct Requirement {
    std::string team;
    std::string identifier;
    bool notarized = false;

    static std::optional<Requirement> parse(std::string_view text);
    // The canonical text; parse(text()) gives the same requirement.
    std::string text() const;

    bool operator==(const Requirement&) const = default;
};

// The maker's and the notary's public keys. The default store is the fixed root-owned folder; tests
// inject a folder of their own. The folder and every key file must be owned by root (or by the
// running user itself), must not be a link, and must not be writable by group or others; key files
// must be plain files with one link. The store is checked at every validation: read again whenever
// anything changed in its folder, in a folder above it or in the mounts since it was last read.
//
// Layout: "maker-TEAM.pem" for each trusted maker key (an Ed25519 public key in PEM), trusted only
// for signatures that name TEAM; "notary.pem" for the notary key.
// An immutable value (only the folder); safe from any thread.
class TrustStore {
public:
    static constexpr std::string_view defaultLocation = "/etc/ostrel/trust";

    TrustStore();
    explicit TrustStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// What a valid signature says about the code.
struct SigningInformation {
    std::string identifier;
    std::string teamIdentifier;
    // SHA-256 of the signed code directory; equal for a bundle and its running main executable.
    std::vector<std::uint8_t> uniqueCodeHash;
    // The bundle's main executable, the program file itself, or the running image's path.
    std::filesystem::path mainExecutable;
    // The embedded information dictionary (property-list bytes; empty when none was embedded).
    std::string infoPlist;
    bool notarized = false;

    bool operator==(const SigningInformation&) const = default;
};

struct Validation {
    SigningStatus status = SigningStatus::codeNotFound;
    // Filled only when `status` is valid.
    SigningInformation information;

    bool valid() const { return status == SigningStatus::valid; }
};

// A program file or a bundle folder on disk, strictly: nothing missing, added or changed, every
// nested program valid, trusted and of the same team.
Validation validateStatic(const std::filesystem::path& path, const Requirement& requirement,
                          const TrustStore& store = TrustStore());

// The running image of a process: /proc/<pid>/exe opened once and judged through that descriptor.
Validation validateProcess(pid_t pid, const Requirement& requirement, const TrustStore& store = TrustStore());

// The calling process itself.
Validation validateSelf(const Requirement& requirement, const TrustStore& store = TrustStore());

// The process at the other end of a connected Unix-domain socket, through its peer credentials.
Validation validateSender(int socket, const Requirement& requirement, const TrustStore& store = TrustStore());

// The execution assessment: a valid bundle signed by a trusted maker and notarized.
SigningStatus assess(const std::filesystem::path& bundle, const TrustStore& store = TrustStore());

} // namespace ostrel::codesigning
