#pragma once

// Internal steps of validation, shared with signing (which checks what it re-signs) and the tests.
// Free functions; safe from any thread.

#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/CodeSigning/SignatureFormat.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ostrel::codesigning {

// The keys of a trust store, read once for one validation.
struct Trust {
    std::vector<std::pair<std::string, format::PublicKey>> makers; // team, key
    std::optional<format::PublicKey> notary;
};

// The integrity of one signed program, judged through an open descriptor: trailer, blob, code
// digest, the maker's signature and a notarization that is present. Says nothing about trust.
struct ProgramCheck {
    SigningStatus status = SigningStatus::codeNotFound;
    format::SignatureBlob blob;
    format::Digest fileDigest{};
    format::Digest uniqueCodeHash{};
};

ProgramCheck checkProgram(int fd);
bool trusted(const format::SignatureBlob& blob, const Trust& trust);
bool notarized(const format::SignatureBlob& blob, const Trust& trust);
// Trust, then the requirement when one is given.
SigningStatus judge(const format::SignatureBlob& blob, const Trust& trust, const Requirement* requirement);

// The CFBundleExecutable of a bundle's Info.plist when it is one plain file name.
std::optional<std::string> bundleExecutable(const std::string& infoPlist);

// How many times the maps of a process were read for its judgement, and whether a process whose
// maps read the same three times is watched instead (through the kernel's records of its mappings) until
// something changes: the tests see both ways with these.
std::uint64_t processMapsReads();
void useMappingRecords(bool use);
// How many times a trust store was read, rather than found standing since it was last read.
std::uint64_t trustStoreReads();

// A program file or bundle folder; with no requirement, any trusted maker's valid signature passes.
Validation validatePath(const std::filesystem::path& path, const Requirement* requirement, const TrustStore& store,
                        bool bundleOnly);

} // namespace ostrel::codesigning
