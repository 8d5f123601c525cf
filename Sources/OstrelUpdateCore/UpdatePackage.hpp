#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

// Relative path inside a bundle → SHA-256 of the file as 64 lower-case hexadecimal digits.
using DigestMap = std::map<std::string, std::string>;
// Relative path inside a bundle → the file's content.
using FileMap = std::map<std::string, std::string>;

// Runs the command-line tools an update step needs. Stateless: every call owns its child and its
// output file, so calls from several threads do not interfere. Blocks the calling thread.
struct UpdateProcess {
    UpdateProcess() = delete;

    static constexpr const char* prepareFailed = "Could not prepare update verification.";
    static constexpr const char* timedOut = "Update verification timed out.";
    static constexpr const char* outputTooLarge = "Update metadata is too large.";

    // Output of 2,000,000 bytes or more is refused; the failure record keeps the last 2048.
    static constexpr long long outputLimit = 2'000'000;
    static constexpr std::size_t tailBytes = 2048;

    // Runs `executable` (an absolute path) with `arguments`, standard output and error going to one
    // private file, standard input the null device, killed at `timeout` seconds. Returns the whole
    // output when the tool exits 0; throws UpdateFailure, UpdateProcessFailure, or std::system_error
    // for a launch or file error.
    static std::string run(const std::string& executable, const std::vector<std::string>& arguments, double timeout);
};

// Reads a bundle folder as a flat map of its files under the rules an update must keep. The walk
// opens every folder relative to its parent and every file relative to its folder without following
// a link, and never blocks on a special file; each item is judged by the descriptor it was read
// through. Stateless; runs on the caller's thread.
struct UpdateTree {
    UpdateTree() = delete;

    static constexpr std::size_t maximumItems = 10'000;
    static constexpr std::uint64_t maximumFileBytes = 134'217'728;
    static constexpr std::uint64_t maximumTotalBytes = 536'870'912;

    // 1 to 1023 bytes of letters, digits, ".", "_", "-" and "/", no empty, "." or ".." component.
    static bool safeRelative(std::string_view path);

    // Every regular file below `folder`. When `executables` is given, it receives the paths of the
    // files that had any execute bit when they were read.
    static FileMap files(const std::string& folder, std::set<std::string>* executables = nullptr);
    static DigestMap hashes(const std::string& folder);

    // Writes the files of `source` (as read and checked once) below `destination` (folders 0700,
    // files 0755 or 0644) and checks the copy's digests against them.
    static void sealedCopy(const std::string& source, const std::string& destination);

    // A "transaction-" + UUID folder directly inside `root` (lexically; links are not resolved).
    static bool recoveryChild(const std::string& candidate, const std::string& root);

    // SHA-256 as 64 lower-case hexadecimal digits.
    static std::string sha256(std::string_view bytes);

    // The only modes an update writes a file with: 0755 when the source had any execute bit, else
    // 0644. The tree being copied never decides setuid, setgid, sticky or write bits.
    static mode_t plainMode(bool executable) { return executable ? 0755 : 0644; }
};

// Turns a downloaded update archive into an unpacked "Ostrel.app" in a private temporary folder.
// Stateless; blocks the calling thread (runs the lister and the unpacker).
struct UpdateArchive {
    UpdateArchive() = delete;

    static constexpr double listingTimeout = 30;
    static constexpr double unpackTimeout = 60;

    // Checks the archive's size and SHA-256 (either letter case), lists it, checks the listing,
    // unpacks a private copy into "OstrelUpdate-" + UUID in the temporary folder and checks the tree.
    // Returns the path of the unpacked "Ostrel.app"; on failure nothing of the call is left behind.
    static std::string extract(const std::string& archive, const std::string& sha256);

    // The bytes of an archive that is a regular file of 1 byte to 128 MiB, reached without following a
    // final link. The file is opened without blocking and judged as opened before anything is read:
    // a FIFO, a device, an empty or a huge file throws UpdateFailure "Invalid update archive.", and
    // a file that cannot be looked at, opened or read throws std::system_error.
    static std::string read(const std::string& archive);

    // The entry names of a "zipinfo -l" listing, folders without their trailing "/", in listing
    // order; throws UpdateFailure for anything an update archive must not hold.
    static std::vector<std::string> paths(std::string_view listing);
};

// The result of verifying a bundle.
struct VerifiedUpdate {
    std::int64_t build = 0;
    std::string version;
    DigestMap files;
    bool gatekeeperApproved = false;

    bool operator==(const VerifiedUpdate&) const = default;
};

// Code-signature checks of the maker's programs and of whole packages. Stateless; safe from any
// thread.
struct UpdateSignature {
    UpdateSignature() = delete;

    static constexpr const char* signatureFailed = "Ostrel's developer signature could not be verified.";
    static constexpr const char* identityInvalid = "The update version or application identity is invalid.";
    static constexpr const char* helperVersionMismatch = "The app and cooling helper versions do not match.";
    static constexpr const char* assessmentMismatch = "The protected copy differs from the Gatekeeper-assessed package.";
    static constexpr std::string_view loginIdentifier = "com.morvatek.ostrel.loginhelper";
    static constexpr std::int64_t minimumBuild = 76;
    static constexpr double assessmentTimeout = 60;

    // What a package check trusts and how it assesses. The defaults are the system's fixed trust
    // store and the assessment tool; tests bring their own.
    struct Checks {
        codesigning::TrustStore store;
        // Throws when the bundle at the given path is refused. Empty: run the assessment tool.
        std::function<void(const std::string& bundle)> assess;
    };

    // The requirement a program must meet: the maker's team and `identifier`, plus notarization
    // when asked.
    static std::string requirement(const std::string& identifier, bool notarized);

    // Statically validates the code at `path` (a bundle or a single program) against that
    // requirement, nested code included, and returns its signing information. Any failure throws
    // UpdateFailure with `signatureFailed`. Keys come from `store`: the system's fixed trust store
    // unless a test brings its own.
    static codesigning::SigningInformation validateCode(const std::string& path, const std::string& identifier,
                                                        bool notarized,
                                                        const codesigning::TrustStore& store = codesigning::TrustStore());

    // Verifies the bundle at `bundle` as a package of this suite: its tree, identity and build, the
    // signature of the bundle and of every program in it, and (with `requireNotarization`) the
    // assessment or the earlier `assessed` result.
    static VerifiedUpdate package(const std::string& bundle, std::optional<std::int64_t> expectedBuild,
                                  bool requireNotarization, bool requiresUpdater,
                                  const std::optional<VerifiedUpdate>& assessed, const Checks& checks = Checks());

    static void requireMatchingAssessment(const VerifiedUpdate& assessed, const DigestMap& files, std::int64_t build,
                                          const std::string& version);
};

// Two decisions an install takes about the installed application. Stateless.
struct UpdateCompatibility {
    UpdateCompatibility() = delete;

    // Whether two login-item property lists (XML or binary) agree apart from their versions.
    static bool loginRegistrationUnchanged(std::string_view installed, std::string_view update);

    static bool requiresPriorNotarization(bool publicRelease, std::int64_t oldBuild) {
        return publicRelease && oldBuild != 78;
    }
};

} // namespace ostrel
