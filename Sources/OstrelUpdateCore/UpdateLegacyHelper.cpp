/*
 * Swaps an installed privileged helper for a newer build so that the change can be resumed or
 * undone after an interruption. prepare checks the installed files and both embedded copies, then
 * records the old helper, the new helper, the launchd plist and a manifest of their hashes in a
 * stage folder. replace, restore and verify begin from that stage through load, and decide by the
 * hash of the installed helper rather than by remembered progress. The object itself holds only
 * paths, the expected owner and group, and the signature check, so the stage must be kept until
 * the outcome is settled. File changes go through write, which renames a finished temporary file
 * over the target.
 */
#include "OstrelUpdateCore/UpdateLegacyHelper.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <plist/plist.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

namespace {

using update::fail;

using update::platformError;

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string parentFolder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The only extended attribute a canonical helper may carry: the security label the system sets on
// every file it installs.
constexpr std::string_view toleratedAttribute = "security.selinux";
// The POSIX ACLs live in these attributes; the ACL check below judges them.
constexpr std::string_view aclAttributes[] = {"system.posix_acl_access", "system.posix_acl_default"};

bool isACLAttribute(std::string_view name) {
    for (auto acl : aclAttributes)
        if (name == acl) return true;
    return false;
}

// Repair leaves valid text as it is, so a difference means the bytes were not valid UTF-8.
bool validUTF8(std::string_view text) { return update::repairUTF8(text) == text; }

// --- Property lists -------------------------------------------------------------------------------

using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

// The returned pointer owns the whole tree. Nodes taken from it are borrowed and must not be used
// after it goes away.
PlistPtr parsePlist(std::string_view bytes) {
    plist_t root = nullptr;
    // The library takes a 32-bit length, so a larger size would be cut off by the cast and only
    // part of the data parsed.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("property list too large");
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) throw std::invalid_argument("not a property list");
    return PlistPtr(root, &plist_free);
}

// Through the pointer form, since the copying accessor of the library aborts on a string with a NUL.
std::optional<std::string> stringValue(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value) return std::nullopt;
    return std::string(value, length);
}

std::optional<bool> booleanValue(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// A number's value as a whole number, a fraction cut off, as a number object reports it.
std::optional<std::int64_t> integerValue(plist_t node) {
    if (!node) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // A value above the signed range wraps to a negative number, so it cannot equal the small
        // positive settings it is compared with.
        return static_cast<std::int64_t>(value);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        // The bound lies just below 2^63, about 9.22e18, so the cast that follows stays in range;
        // NaN and infinities are refused too.
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    default: return std::nullopt;
    }
}

// A list of strings, or nothing when the node is not an array of strings only.
std::optional<std::vector<std::string>> stringsOf(plist_t node) {
    // An empty array yields an empty list, which differs from the nothing returned for another
    // node type or a non-string element.
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> strings;
    for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        auto text = stringValue(plist_array_get_item(node, i));
        if (!text) return std::nullopt;
        strings.push_back(*text);
    }
    return strings;
}

// The complete set of top-level keys a registration may have; validatePlist refuses a dictionary
// with one more. A key added here also needs a check of its value there.
constexpr std::string_view allowedKeys[] = {"Label",       "MachServices", "Program",          "ProgramArguments",
                                            "ProcessType", "ExitTimeOut",  "ThrottleInterval", "RunAtLoad",
                                            "KeepAlive"};

} // namespace

// --- Manifest -------------------------------------------------------------------------------------

json::Json UpdateLegacyHelper::Manifest::toJson() const {
    // The member names must stay the same as in fromJson, since a stage written by prepare is read
    // back through it, possibly in a later run.
    return json::Json{{"oldHash", oldHash},   {"newHash", newHash}, {"plistHash", plistHash}, {"oldBuild", oldBuild},
                      {"newBuild", newBuild}, {"oldMode", oldMode}, {"oldGroup", oldGroup}};
}

UpdateLegacyHelper::Manifest UpdateLegacyHelper::Manifest::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "legacy helper journal");
    Manifest manifest;
    manifest.oldHash = json::required<std::string>(object, "oldHash");
    manifest.newHash = json::required<std::string>(object, "newHash");
    manifest.plistHash = json::required<std::string>(object, "plistHash");
    manifest.oldBuild = json::required<std::int64_t>(object, "oldBuild");
    manifest.newBuild = json::required<std::int64_t>(object, "newBuild");
    manifest.oldMode = json::required<std::int64_t>(object, "oldMode");
    auto group = json::required<std::int64_t>(object, "oldGroup");
    // Checked before narrowing: 4294967296 would otherwise become group 0.
    if (group < 0 || group > std::numeric_limits<std::uint32_t>::max())
        throw json::JsonDecodeError("member \"oldGroup\" is out of range");
    manifest.oldGroup = static_cast<std::uint32_t>(group);
    return manifest;
}

UpdateLegacyHelper::Manifest UpdateLegacyHelper::Manifest::decode(std::string_view bytes) {
    return fromJson(json::parse(bytes));
}

// --- The value ------------------------------------------------------------------------------------

UpdateLegacyHelper::Paths UpdateLegacyHelper::Paths::system() {
    // The helper and its plist share the label as file name, and the folder above both is listed
    // so that storage checks it as well.
    std::string label(FanControlIdentity::legacyHelper);
    return Paths{std::string(FixedPaths::privilegedHelperTools) + "/" + label,
                 std::string(FixedPaths::launchDaemons) + "/" + label + ".plist",
                 {std::string(FixedPaths::library)}};
}

UpdateLegacyHelper::UpdateLegacyHelper(Paths paths, uid_t owner, gid_t group, SignatureCheck verifySignature)
    : paths_(std::move(paths)), owner_(owner), group_(group), verifySignature_(std::move(verifySignature)) {}

UpdateLegacyHelper::SignatureCheck UpdateLegacyHelper::defaultCheck() {
    // Wraps the static check in the two-argument form the constructor takes, so a caller can pass
    // a different check.
    return [](const std::string& path, std::int64_t build) { verifySignature(path, build); };
}

std::string UpdateLegacyHelper::inStage(const std::string& stage, std::string_view name) {
    return stage + "/" + std::string(name);
}

// --- The transaction ------------------------------------------------------------------------------

UpdateLegacyHelper::Manifest UpdateLegacyHelper::prepare(const std::string& stage, const std::string& oldEmbedded,
                                                         const std::string& newEmbedded, std::int64_t oldBuild,
                                                         std::int64_t newBuild, const Checkpoint& checkpoint) const {
    // All checks run before the first write, so a refused transition leaves the stage as it was.
    storage(stage);
    if (oldBuild < firstBuild || oldBuild >= newBuild) fail(invalidTransition);
    struct stat existing {};
    // An existing manifest marks a recorded transaction. Preparing again could overwrite its saved
    // old helper with an already replaced one, and restore would lose its source.
    if (::lstat(inStage(stage, manifestFile).c_str(), &existing) == 0) fail(alreadyRecorded);
    canonicalHelper();

    auto installed = read(paths_.helper, true);
    auto plist = read(paths_.plist, true);
    validatePlist(plist.bytes);
    verifySignature_(paths_.helper, oldBuild);
    auto oldCopy = read(oldEmbedded, false);
    auto newCopy = read(newEmbedded, false);
    verifySignature_(oldEmbedded, oldBuild);
    verifySignature_(newEmbedded, newBuild);
    // The installed helper must equal the old application's copy byte for byte; a valid signature
    // and the right build number alone are not enough.
    if (installed.bytes != oldCopy.bytes || (installed.mode & 0111) == 0) fail(differsFromApp);

    Manifest manifest{UpdateTree::sha256(installed.bytes),
                      UpdateTree::sha256(newCopy.bytes),
                      UpdateTree::sha256(plist.bytes),
                      oldBuild,
                      newBuild,
                      static_cast<std::int64_t>(installed.mode),
                      static_cast<std::uint32_t>(group_)};
    // The saved copies are 0600 because they are data until write installs them under the helper's
    // own mode.
    write(installed.bytes, inStage(stage, previousFile), 0600);
    if (checkpoint) checkpoint("preimage");
    write(newCopy.bytes, inStage(stage, incomingFile), 0600);
    if (checkpoint) checkpoint("incoming");
    write(plist.bytes, inStage(stage, launchdPreviousFile), 0600);
    // The manifest goes last, so its presence means that the three files it describes are
    // complete. A stop before this point leaves no manifest, and a repeated prepare simply
    // replaces the partial files.
    write(json::dump(manifest.toJson()), inStage(stage, manifestFile), 0600);
    if (checkpoint) checkpoint("journal");
    return manifest;
}

// Accepts a stage only when it still describes a usable transaction. The saved files must match
// their hashes and pass the signature check again, because time or a restart may lie between
// prepare and this call.
UpdateLegacyHelper::Manifest UpdateLegacyHelper::load(const std::string& stage) const {
    storage(stage);
    auto manifest = Manifest::decode(read(inStage(stage, manifestFile), true).bytes);
    // prepare records the mode as a plain number, so 0755 appears in the JSON as 493. The same
    // build limits apply as in prepare.
    if (manifest.oldBuild < firstBuild || manifest.oldBuild >= manifest.newBuild || manifest.oldMode != 0755 ||
        manifest.oldGroup != group_)
        fail(invalidPreimage);
    const std::pair<std::string_view, const std::string*> preimages[] = {{previousFile, &manifest.oldHash},
                                                                         {incomingFile, &manifest.newHash},
                                                                         {launchdPreviousFile, &manifest.plistHash}};
    for (const auto& [name, hash] : preimages)
        if (UpdateTree::sha256(read(inStage(stage, name), true).bytes) != *hash) fail(invalidPreimage);

    // The live plist is checked rather than only the saved one: the helper must not be exchanged
    // under a registration that changed since prepare.
    auto plist = read(paths_.plist, true);
    validatePlist(plist.bytes);
    if (UpdateTree::sha256(plist.bytes) != manifest.plistHash) fail(launchServiceChanged);
    verifySignature_(inStage(stage, previousFile), manifest.oldBuild);
    verifySignature_(inStage(stage, incomingFile), manifest.newBuild);
    return manifest;
}

// Reads the file anew on each call, so the answer also holds after an interrupted write. Anything
// matching neither hash is unknown, and the callers refuse to overwrite it.
UpdateLegacyHelper::State UpdateLegacyHelper::installedState(const Manifest& manifest) const {
    auto digest = UpdateTree::sha256(read(paths_.helper, true).bytes);
    if (digest == manifest.oldHash) return State::old;
    if (digest == manifest.newHash) return State::incoming;
    return State::unknown;
}

// May be repeated: when the new helper is already in place, nothing is written and only the
// verification runs. The staged bytes were checked by load just before they are installed.
void UpdateLegacyHelper::replace(const std::string& stage, const Checkpoint& checkpoint) const {
    canonicalHelper();
    auto manifest = load(stage);
    switch (installedState(manifest)) {
    case State::old: write(read(inStage(stage, incomingFile), true).bytes, paths_.helper, 0755, checkpoint); break;
    case State::incoming: break;
    case State::unknown: fail(unknownReplace);
    }
    // Reloads the stage and reads the installed file from disk, so success rests on what is there
    // and not on the write having returned.
    verify(stage, true);
}

// The flag names the expected outcome, true for the new helper and false for the old one. The
// other helper fails as a mismatch even though its own signature is good.
void UpdateLegacyHelper::verify(const std::string& stage, bool installedNew) const {
    canonicalHelper();
    auto manifest = load(stage);
    auto digest = UpdateTree::sha256(read(paths_.helper, true).bytes);
    if (digest != (installedNew ? manifest.newHash : manifest.oldHash)) fail(decisionMismatch);
    verifySignature_(paths_.helper, installedNew ? manifest.newBuild : manifest.oldBuild);
}

// The mirror of replace: an old helper still in place needs no write, so a rollback is possible
// both before and after the exchange.
void UpdateLegacyHelper::restore(const std::string& stage, const Checkpoint& checkpoint) const {
    canonicalHelper();
    auto manifest = load(stage);
    switch (installedState(manifest)) {
    case State::old: break;
    case State::incoming:
        write(read(inStage(stage, previousFile), true).bytes, paths_.helper, static_cast<mode_t>(manifest.oldMode),
              checkpoint);
        break;
    case State::unknown: fail(unknownRestore);
    }
    verify(stage, false);
}

// --- File checks ----------------------------------------------------------------------------------

void UpdateLegacyHelper::verifySignature(const std::string& path, std::int64_t build,
                                         const codesigning::TrustStore& store) {
    auto information = UpdateSignature::validateCode(path, std::string(FanControlIdentity::legacyHelper), false, store);
    PlistPtr info(nullptr, &plist_free);
    try {
        // A parse error becomes the same identity failure as a wrong version, so callers see one
        // kind of refusal.
        info = parsePlist(information.infoPlist);
    } catch (const std::invalid_argument&) {
        fail(invalidIdentity);
    }
    if (plist_get_node_type(info.get()) != PLIST_DICT) fail(invalidIdentity);
    auto version = stringValue(plist_dict_get_item(info.get(), "CFBundleVersion"));
    // The version is compared as text: build 85 needs exactly "85", while "085", "85.0" or a
    // missing entry fails.
    if (version != std::to_string(build)) fail(invalidIdentity);
    auto clients = stringsOf(plist_dict_get_item(info.get(), "SMAuthorizedClients"));
    if (!clients) fail(invalidIdentity);
    // One entry equal to the expected client requirement is enough; other entries are not judged.
    for (const auto& client : *clients)
        if (client == FanControlIdentity::clientRequirement()) return;
    fail(invalidIdentity);
}

// lstat looks at the path itself, so a link to a good folder fails. The mask 022 refuses 0775 and
// 0757 but accepts 0755 and 0700.
void UpdateLegacyHelper::directory(const std::string& path) const {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner_ || (info.st_mode & 022) != 0)
        fail(storageUnprotected);
}

// Folders are checked besides the files because write access to a folder is enough to rename or
// replace what it holds, whatever the modes of the files.
void UpdateLegacyHelper::storage(const std::string& stage) const {
    directory(parentFolder(paths_.helper));
    directory(parentFolder(paths_.plist));
    directory(stage);
    for (const auto& folder : paths_.protectedDirectories) directory(folder);
}

// Requires the installed helper to have exactly the plain form that write produces. A replacement
// is a new file, so extra attributes, flags or ACLs on the old one would be lost, and restore
// could not bring them back.
void UpdateLegacyHelper::canonicalHelper() const {
    // The checks below use this one descriptor, so they all describe the same file even if the
    // path changes meanwhile. O_NONBLOCK keeps the open from waiting on a FIFO.
    platform::Descriptor file(::open(paths_.helper.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) fail(helperUnavailable);

    // The immutable and append-only attributes are this system's file flags; the inode flags word
    // itself is not, since the file system sets flags of its own on every file.
    struct statx info {};
    // The empty path with AT_EMPTY_PATH queries the descriptor itself. The attribute mask tells
    // which flags the file system reports at all, so only those count.
    if (::statx(file.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) != 0 || !S_ISREG(info.stx_mode) ||
        info.stx_nlink != 1 || info.stx_uid != owner_ || info.stx_gid != group_ || (info.stx_mode & 07777) != 0755 ||
        (info.stx_attributes & info.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0)
        fail(noncanonical);

    // With no buffer the call returns the size of the name list, and the limit bounds the
    // allocation below.
    auto size = ::flistxattr(file.fd, nullptr, 0);
    if (size < 0 || size > 65536) fail(attributesUnverified);
    if (size > 0) {
        std::string names(static_cast<std::size_t>(size), '\0');
        // A list that grew no longer fits and one that shrank returns fewer bytes, so either
        // change shows as a different result.
        if (::flistxattr(file.fd, names.data(), names.size()) != size) fail(attributesChanged);
        // Names are stored end to end, each closed by a NUL. With the last byte known to be NUL,
        // the search in the loop finds an end for each name.
        if (names.back() != '\0') fail(additionalAttributes);
        std::size_t start = 0;
        while (start < names.size()) {
            auto end = names.find('\0', start);
            std::string_view name(names.data() + start, end - start);
            start = end + 1;
            if (name.empty() || isACLAttribute(name)) continue;
            if (!validUTF8(name) || name != toleratedAttribute) fail(additionalAttributes);
        }
    }

    for (auto acl : aclAttributes) {
        auto length = ::fgetxattr(file.fd, std::string(acl).c_str(), nullptr, 0);
        // Even an empty value counts as present, since the call then returns 0.
        if (length >= 0) fail(extendedACL);
        // No ACL, or a file system without ACLs: nothing beyond the mode bits.
        if (errno != ENODATA && errno != ENOTSUP) fail(aclUnverified);
    }
}

// Returns the contents only if the path still names the file that was opened. The protect flag
// adds the owner and write-permission checks for installed and staged files; the embedded copies
// are read without them.
UpdateLegacyHelper::Contents UpdateLegacyHelper::read(const std::string& path, bool protect) const {
    platform::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) fail(fileUnavailable);
    struct stat opened {};
    // A second hard link would let the file be changed under another name, so exactly one is
    // required. An empty file is refused as well.
    if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 || opened.st_size < 1 ||
        static_cast<std::uint64_t>(opened.st_size) > maximumFileBytes ||
        (protect && (opened.st_uid != owner_ || (opened.st_mode & 022) != 0)))
        fail(unsafeFile);

    // One byte more than the size, so a file that grew shows as changed.
    auto expected = static_cast<std::size_t>(opened.st_size);
    // For a file of 100 bytes this asks for 101: getting 101 shows growth and getting 99 shows
    // truncation.
    auto bytes = platform::readUpTo(file.fd, expected + 1, "read legacy helper file");
    auto count = bytes.size();

    struct stat now {};
    // The device and inode pair identifies the file, so another file renamed onto the path during
    // the read is noticed even at equal size.
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino ||
        now.st_size != opened.st_size || count != expected)
        fail(fileChanged);
    return Contents{std::move(bytes), static_cast<mode_t>(opened.st_mode & 0777)};
}

// Accepts only a registration that starts this helper under this label with known settings. Wrong
// identity entries and unexpected keys fail as a differing registration, wrong optional settings
// as unsupported behaviour.
void UpdateLegacyHelper::validatePlist(std::string_view bytes) const {
    auto root = parsePlist(bytes);
    auto differs = [] { fail(registrationDiffers); };
    auto unsupported = [] { fail(unsupportedBehavior); };
    auto dict = root.get();
    if (plist_get_node_type(dict) != PLIST_DICT) differs();
    auto item = [&](const char* key) { return plist_dict_get_item(dict, key); };
    // Counted rather than listed: the library aborts on a key with a NUL when it hands keys out.
    std::uint32_t known = 0;
    for (auto name : allowedKeys) known += item(std::string(name).c_str()) ? 1 : 0;
    // A dictionary with five entries of which four are known gives 5 against 4 and is refused,
    // without the unknown key being read.
    if (plist_dict_get_size(dict) != known) differs();
    const std::string label(FanControlIdentity::legacyHelper);

    if (stringValue(item("Label")) != label) differs();
    auto services = item("MachServices");
    if (!services || plist_get_node_type(services) != PLIST_DICT || plist_dict_get_size(services) != 1 ||
        booleanValue(plist_dict_get_item(services, label.c_str())) != std::optional<bool>(true))
        differs();
    auto program = item("Program");
    auto arguments = item("ProgramArguments");
    // Either entry may name the program, but at least one must, and each one present has to agree
    // with the helper path. The argument list may hold nothing beyond that path.
    if (!program && !arguments) differs();
    if (program && stringValue(program) != paths_.helper) differs();
    if (arguments && stringsOf(arguments) != std::optional<std::vector<std::string>>({paths_.helper})) differs();

    // These may be absent or either boolean; a KeepAlive dictionary with conditions is refused.
    for (const char* key : {"RunAtLoad", "KeepAlive"})
        if (item(key) && !booleanValue(item(key))) unsupported();
    if (item("ProcessType") && stringValue(item("ProcessType")) != std::optional<std::string>("Interactive"))
        unsupported();
    // Absent is accepted. A real number is cut first, so 10.5 passes as 10 while 9.9 becomes 9 and
    // fails.
    if (item("ExitTimeOut") && integerValue(item("ExitTimeOut")) != std::optional<std::int64_t>(10)) unsupported();
    if (item("ThrottleInterval") && integerValue(item("ThrottleInterval")) != std::optional<std::int64_t>(3))
        unsupported();
}

void UpdateLegacyHelper::write(std::string_view bytes, const std::string& target, mode_t mode) const {
    write(bytes, target, mode, {});
}

// Puts complete contents under the target name in one step: readers see the old file or the new
// one, never a part. The temporary file sits in the target's own folder because a rename cannot
// cross file systems.
void UpdateLegacyHelper::write(std::string_view bytes, const std::string& target, mode_t mode,
                               const Checkpoint& checkpoint) const {
    auto parent = parentFolder(target);
    directory(parent);
    platform::Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) fail(directoryUnavailable);

    const std::string temporary = std::string(temporaryPrefix) + update::makeUUID();
    // O_EXCL makes the call fail if the name exists, so an existing file is never opened and
    // overwritten.
    platform::Descriptor file(
        ::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.fd < 0) fail(prepareFailed);
    // Removes the temporary file on each exit before the rename, including an exception from a
    // checkpoint. It is declared after the folder descriptor and so is destroyed first, while that
    // descriptor is still open.
    struct Cleanup {
        int folder;
        const std::string& name;
        platform::Descriptor& file;
        bool renamed = false;
        ~Cleanup() {
            file.close();
            if (!renamed) ::unlinkat(folder, name.c_str(), 0);
        }
    } cleanup{folder.fd, temporary, file};

    // The mode given at creation is reduced by the process's umask: 0755 under umask 077 would
    // become 0700, which canonicalHelper refuses. fchmod sets the exact bits.
    if (::fchown(file.fd, owner_, group_) != 0 || ::fchmod(file.fd, mode) != 0) fail(protectFailed);
    platform::writeAll(file.fd, bytes, "write legacy helper");
    // The contents must reach the disk before the rename; otherwise a power loss could leave the
    // target name on an incomplete file.
    if (::fsync(file.fd) != 0) platformError("sync legacy helper");
    // Closed explicitly because a delayed write error may surface only here, and the target is
    // still untouched.
    if (file.close() != 0) platformError("close legacy helper");

    if (checkpoint) checkpoint("before-rename");
    auto name = target.substr(target.find_last_of('/') + 1);
    if (::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0) fail(replaceFailed);
    // From here on the temporary name is gone and the target holds the new contents, so cleanup
    // has nothing to remove.
    cleanup.renamed = true;
    if (checkpoint) checkpoint("after-rename");
    // Syncing the folder makes the rename itself durable. A failure here or in a later checkpoint
    // does not undo it, so callers find the real state through installedState.
    if (::fsync(folder.fd) != 0) fail(persistFailed);
    if (checkpoint) checkpoint("after-sync");
}

} // namespace ostrel
