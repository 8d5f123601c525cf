#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

// Replaces the privileged helper of older systems (an executable outside the bundle, started by a
// launchd property list) as a small journaled transaction in an update's stage folder, and puts it
// back on rollback, also after a crash half-way. Every operation re-reads and re-checks the journal
// and decides from the digest of the executable installed at that moment, so each can run again
// after an interruption and reaches the same end. The property list is never written.
//
// Runs as root on the updater's one thread, under the update lock. It defends against other
// processes rather than locking: protected folders, no-follow opens judged on the descriptor,
// identity re-checks after each read, and writes through an exclusive temporary sibling, an atomic
// rename and a folder sync. Keeps no state between calls.
class UpdateLegacyHelper {
public:
    // Called after each durable step with a label naming it; a throw stops the operation there.
    using Checkpoint = std::function<void(const std::string& label)>;
    // Checks that the executable at a path is the legacy helper of a given build; throws otherwise.
    using SignatureCheck = std::function<void(const std::string& path, std::int64_t build)>;

    struct Paths {
        std::string helper;
        std::string plist;
        // Further folders that must be protected before anything is journaled.
        std::vector<std::string> protectedDirectories;

        // The fixed places of the installed helper and its property list.
        static Paths system();
    };

    // The journal "legacy-helper.json". Digests are SHA-256 as 64 lower-case hexadecimal digits.
    struct Manifest {
        std::string oldHash;   // installed helper before the update
        std::string newHash;   // helper of the new bundle
        std::string plistHash; // installed launchd property list
        std::int64_t oldBuild = 0;
        std::int64_t newBuild = 0;
        std::int64_t oldMode = 0; // permission bits of the installed helper
        std::uint32_t oldGroup = 0;

        friend bool operator==(const Manifest&, const Manifest&) = default;

        json::Json toJson() const;
        // All seven members required. Throws json::JsonDecodeError.
        static Manifest fromJson(const json::Json& value);
        static Manifest decode(std::string_view bytes);
    };

    // A file as `read` found it: its bytes and permission bits.
    struct Contents {
        std::string bytes;
        mode_t mode = 0;
    };

    static constexpr const char* invalidTransition = "Invalid legacy helper transition.";
    static constexpr const char* alreadyRecorded = "A legacy helper preimage is already recorded.";
    static constexpr const char* differsFromApp = "The installed legacy helper differs from the installed app.";
    static constexpr const char* invalidPreimage = "Legacy helper recovery preimage is invalid.";
    static constexpr const char* launchServiceChanged = "The legacy launch service changed during updating.";
    static constexpr const char* unknownReplace = "An unknown legacy helper must not be replaced.";
    static constexpr const char* unknownRestore = "An unknown legacy helper must not be restored over.";
    static constexpr const char* decisionMismatch = "The protected legacy helper did not match its durable decision.";

    static constexpr const char* invalidIdentity = "The protected legacy helper identity or version is invalid.";
    static constexpr const char* storageUnprotected = "Legacy helper storage is not protected.";
    static constexpr const char* helperUnavailable = "The protected legacy helper is unavailable.";
    static constexpr const char* noncanonical =
        "Noncanonical legacy helper security metadata requires a separate migration.";
    static constexpr const char* attributesUnverified = "Legacy helper attributes could not be verified.";
    static constexpr const char* attributesChanged = "Legacy helper attributes changed.";
    static constexpr const char* additionalAttributes =
        "Additional legacy helper attributes require a separate migration.";
    static constexpr const char* extendedACL = "Extended legacy helper ACLs require a separate migration.";
    static constexpr const char* aclUnverified = "The legacy helper ACL could not be verified.";
    static constexpr const char* fileUnavailable = "Legacy helper file is unavailable.";
    static constexpr const char* unsafeFile = "Unsafe legacy helper file.";
    static constexpr const char* fileChanged = "Legacy helper file changed during verification.";
    static constexpr const char* registrationDiffers =
        "The installed legacy launch service differs from the expected registration.";
    static constexpr const char* unsupportedBehavior = "Unsupported legacy launch behavior.";
    static constexpr const char* directoryUnavailable = "Legacy helper directory is unavailable.";
    static constexpr const char* prepareFailed = "Could not prepare the legacy helper.";
    static constexpr const char* protectFailed = "Could not protect the legacy helper.";
    static constexpr const char* replaceFailed = "Could not replace the legacy helper.";
    static constexpr const char* persistFailed = "Could not persist the legacy helper.";

    static constexpr std::string_view manifestFile = "legacy-helper.json";
    static constexpr std::string_view previousFile = "legacy-helper.previous";
    static constexpr std::string_view incomingFile = "legacy-helper.incoming";
    static constexpr std::string_view launchdPreviousFile = "legacy-launchd.previous";
    static constexpr std::string_view temporaryPrefix = ".ostrel-legacy-";
    static constexpr std::int64_t firstBuild = 76;
    static constexpr std::uint64_t maximumFileBytes = 67'108'864;

    UpdateLegacyHelper(Paths paths, uid_t owner, gid_t group, SignatureCheck verifySignature = defaultCheck());

    const Paths& paths() const { return paths_; }
    uid_t owner() const { return owner_; }
    gid_t group() const { return group_; }

    // Checks everything and records the journal and its three preimages in `stage` before anything
    // outside it changes; the journal is written last. Returns what it recorded.
    Manifest prepare(const std::string& stage, const std::string& oldEmbedded, const std::string& newEmbedded,
                     std::int64_t oldBuild, std::int64_t newBuild, const Checkpoint& checkpoint = {}) const;
    // The journal of `stage`, with its preimages and the installed property list checked against it.
    Manifest load(const std::string& stage) const;
    // Old → new; a helper already new is left alone.
    void replace(const std::string& stage, const Checkpoint& checkpoint = {}) const;
    // The installed helper is the new one (`installedNew`) or the previous one.
    void verify(const std::string& stage, bool installedNew) const;
    // New → old; a helper already old is left alone.
    void restore(const std::string& stage, const Checkpoint& checkpoint = {}) const;

    // The executable at `path` is the maker's legacy helper of `build`, able to accept the
    // application as its client. Keys come from `store`.
    static void verifySignature(const std::string& path, std::int64_t build,
                                const codesigning::TrustStore& store = codesigning::TrustStore());

    // The folder is owned by `owner` and closed to writing by group and others (no link followed).
    void directory(const std::string& path) const;
    // Every folder the journal and the helper depend on.
    void storage(const std::string& stage) const;
    // The installed helper's type, links, owner, group, mode, flags, attributes and ACL.
    void canonicalHelper() const;
    // A plain file of 1 byte to 64 MiB, not swapped or changed while read; owned by `owner` and
    // closed to writing by others when `protect`.
    Contents read(const std::string& path, bool protect) const;
    // The property list is the registration the suite installs for the helper at `paths.helper`.
    // A malformed property list throws std::invalid_argument.
    void validatePlist(std::string_view bytes) const;
    // Replaces `target` with `bytes` owned by `owner`:`group` at `mode`, through a ".ostrel-legacy-"
    // sibling, an atomic rename and a folder sync. No temporary file is left behind.
    void write(std::string_view bytes, const std::string& target, mode_t mode, const Checkpoint& checkpoint) const;
    void write(std::string_view bytes, const std::string& target, mode_t mode) const;

private:
    static SignatureCheck defaultCheck();

    enum class State { old, incoming, unknown };
    State installedState(const Manifest& manifest) const;
    // The file `name` of the stage folder.
    static std::string inStage(const std::string& stage, std::string_view name);

    Paths paths_;
    uid_t owner_;
    gid_t group_;
    SignatureCheck verifySignature_;
};

} // namespace ostrel
