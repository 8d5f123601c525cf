#include "Platform/CodeSigning/CodeSigning.hpp"

#include "Platform/CodeSigning/Detail.hpp"
#include "Platform/CodeSigning/Validation.hpp"

#include <plist/plist.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <utility>

namespace ostrel::codesigning {

using detail::Fd;
using format::Digest;
using format::SignatureBlob;

namespace {

struct StatusEntry {
    SigningStatus status;
    int code;
    std::string_view text;
};

constexpr std::array<StatusEntry, 10> statusTable{{
    {SigningStatus::valid, 0, "valid"},
    {SigningStatus::codeNotFound, 1, "code not found or not readable"},
    {SigningStatus::unsignedCode, 2, "code object is not signed at all"},
    {SigningStatus::invalidSignature, 3, "invalid signature (code or signature modified)"},
    {SigningStatus::resourcesModified, 4, "a sealed resource is missing, added or modified"},
    {SigningStatus::nestedCodeInvalid, 5, "nested code is modified, unsigned or of another team"},
    {SigningStatus::notTrusted, 6, "signed by a key that is not trusted for its team"},
    {SigningStatus::trustStoreUnavailable, 7, "the trust store is missing or unsafe"},
    {SigningStatus::invalidRequirement, 8, "invalid requirement text"},
    {SigningStatus::requirementNotMet, 9, "does not satisfy its designated requirement"},
}};

constexpr std::string_view requirementPrefix = "anchor apple generic and certificate leaf[subject.OU] = \"";
constexpr std::string_view requirementMiddle = "\" and identifier \"";
constexpr std::string_view notarizedClause = " and notarized";

constexpr std::size_t maxKeyFileSize = 16 * 1024;
constexpr std::size_t maxInfoPlistFileSize = format::maxInfoPlistSize;
constexpr int maxBundleDepth = 32;
constexpr int maxNestedBundles = 4;

bool trustedOwner(const struct stat& status) { return status.st_uid == 0 || status.st_uid == ::geteuid(); }

// A folder above the trust store: nobody else may rename what lies in it. A sticky folder (such as
// /tmp) keeps others from renaming entries they do not own.
bool safeAncestor(const struct stat& status) {
    return S_ISDIR(status.st_mode) && trustedOwner(status) &&
           ((status.st_mode & 022) == 0 || (status.st_mode & S_ISVTX) != 0);
}

bool safeStoreEntry(const struct stat& status) { return trustedOwner(status) && (status.st_mode & 022) == 0; }

std::optional<format::PublicKey> readKeyFile(int folder, const char* name) {
    Fd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || !safeStoreEntry(status)) return std::nullopt;
    auto pem = detail::readAll(file.get(), maxKeyFileSize);
    if (!pem) return std::nullopt;
    return detail::parsePublicKeyPem(*pem);
}

std::optional<Trust> loadTrust(const TrustStore& store) {
    Fd folder = detail::openNoFollow(store.folder(), O_RDONLY | O_DIRECTORY, AT_FDCWD, safeAncestor);
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) || !safeStoreEntry(status))
        return std::nullopt;
    Fd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return std::nullopt;
    listing.release();

    Trust trust;
    bool failed = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        constexpr std::string_view makerPrefix = "maker-", suffix = ".pem";
        if (name == "notary.pem") {
            auto key = readKeyFile(folder.get(), entry->d_name);
            if (!key) failed = true;
            else trust.notary = *key;
        } else if (name.size() > makerPrefix.size() + suffix.size() && name.substr(0, makerPrefix.size()) == makerPrefix &&
                   name.substr(name.size() - suffix.size()) == suffix) {
            std::string_view team = name.substr(makerPrefix.size(), name.size() - makerPrefix.size() - suffix.size());
            auto key = readKeyFile(folder.get(), entry->d_name);
            if (!format::validTeam(team) || !key) failed = true;
            else trust.makers.emplace_back(std::string(team), *key);
        }
    }
    ::closedir(dir);
    if (failed) return std::nullopt; // a damaged or unsafe key file spoils the whole store
    return trust;
}

std::optional<std::string> readFileAt(int base, const std::filesystem::path& relative, std::size_t limit) {
    Fd file = detail::openNoFollow(relative, O_RDONLY | O_NONBLOCK, base);
    if (!file) return std::nullopt;
    return detail::readAll(file.get(), limit);
}

// Checks one bundle folder: its seal, every file against the manifest, and its nested programs.
class BundleCheck {
public:
    BundleCheck(const Trust& trust, int nesting) : trust_(trust), nesting_(nesting) {}

    ProgramCheck run(int bundle) {
        auto info = readFileAt(bundle, "Contents/Info.plist", maxInfoPlistFileSize);
        if (!info) return fail(SigningStatus::unsignedCode);
        auto executable = bundleExecutable(*info);
        if (!executable) return fail(SigningStatus::unsignedCode);
        mainPath_ = "Contents/MacOS/" + *executable;

        if (!walk(bundle, "", 0)) return fail(failure_);
        if (!main_) return fail(SigningStatus::unsignedCode);
        if (main_->status != SigningStatus::valid) return *main_;
        const SignatureBlob& blob = main_->blob;
        if (!blob.resourcesSeal) return fail(SigningStatus::invalidSignature);
        if (blob.infoPlist != *info || !codeResources_) return fail(SigningStatus::resourcesModified);
        auto seal = detail::sha256(detail::bytesOf(*codeResources_));
        auto manifest = format::Manifest::parse(*codeResources_);
        if (!seal || *seal != *blob.resourcesSeal || !manifest) return fail(SigningStatus::resourcesModified);
        if (manifest->entries.size() != files_.size()) return fail(SigningStatus::resourcesModified);
        for (const auto& [path, digest] : manifest->entries) {
            auto found = files_.find(path);
            if (found == files_.end() || found->second != digest) return fail(SigningStatus::resourcesModified);
        }
        if (nestedFailed_) return fail(SigningStatus::nestedCodeInvalid);
        for (const std::string& team : nestedTeams_)
            if (team != blob.team) return fail(SigningStatus::nestedCodeInvalid);
        return *main_;
    }

    const std::string& mainPath() const { return mainPath_; }

private:
    ProgramCheck fail(SigningStatus status) {
        ProgramCheck check;
        check.status = status;
        return check;
    }

    bool stop(SigningStatus status) {
        failure_ = status;
        return false;
    }

    // Nested programs sit directly in these folders; nested bundles directly in LoginItems.
    static bool nestedProgramFolder(const std::string& folder) {
        return folder == "Contents/MacOS/" || folder == "Contents/Library/LaunchServices/";
    }

    void judgeNested(const ProgramCheck& check) {
        if (check.status != SigningStatus::valid || !trusted(check.blob, trust_)) nestedFailed_ = true;
        else nestedTeams_.push_back(check.blob.team);
    }

    bool walk(int folder, const std::string& prefix, int depth) {
        if (depth > maxBundleDepth) return stop(SigningStatus::resourcesModified);
        Fd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
        if (!dir) return stop(SigningStatus::codeNotFound);
        listing.release();
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);

        for (const std::string& name : names) {
            std::string path = prefix + name;
            if (!format::validRelativePath(path) || ++count_ > format::maxManifestEntries)
                return stop(SigningStatus::resourcesModified);
            struct stat status {};
            if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return stop(SigningStatus::codeNotFound);
            if (S_ISDIR(status.st_mode)) {
                Fd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!child) return stop(SigningStatus::codeNotFound);
                if (prefix == "Contents/Library/LoginItems/") {
                    if (nesting_ >= maxNestedBundles) return stop(SigningStatus::nestedCodeInvalid);
                    judgeNested(BundleCheck(trust_, nesting_ + 1).run(child.get()));
                }
                if (!walk(child.get(), path + "/", depth + 1)) return false;
            } else if (S_ISREG(status.st_mode)) {
                if (!file(folder, name, path, prefix)) return false;
            } else {
                return stop(SigningStatus::resourcesModified); // links, devices, sockets: never sealed
            }
        }
        return true;
    }

    bool file(int folder, const std::string& name, const std::string& path, const std::string& prefix) {
        Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return stop(SigningStatus::codeNotFound);
        if (prefix == "Contents/_CodeSignature/") {
            if (name != "CodeResources") return stop(SigningStatus::resourcesModified);
            codeResources_ = detail::readAll(fd.get(), format::maxManifestSize);
            if (!codeResources_) return stop(SigningStatus::resourcesModified);
            return true;
        }
        if (path == mainPath_) {
            main_ = checkProgram(fd.get());
            return true; // sealed by its own signature, not listed in the manifest
        }
        if (nestedProgramFolder(prefix)) {
            ProgramCheck check = checkProgram(fd.get());
            judgeNested(check);
            if (check.status == SigningStatus::valid) {
                files_[path] = check.fileDigest;
                return true;
            }
        }
        auto digests = detail::hashFile(fd.get(), 0, static_cast<std::uint64_t>(status.st_size));
        if (!digests) return stop(SigningStatus::codeNotFound);
        files_[path] = digests->whole;
        return true;
    }

    const Trust& trust_;
    int nesting_;
    std::string mainPath_;
    std::optional<ProgramCheck> main_;
    std::optional<std::string> codeResources_;
    std::map<std::string, Digest> files_;
    std::vector<std::string> nestedTeams_;
    bool nestedFailed_ = false;
    std::size_t count_ = 0;
    SigningStatus failure_ = SigningStatus::valid;
};

Validation finish(const ProgramCheck& check, const Trust& trust, const Requirement* requirement,
                  std::filesystem::path mainExecutable) {
    Validation result;
    result.status = check.status;
    if (check.status != SigningStatus::valid) return result;
    result.status = judge(check.blob, trust, requirement);
    if (result.status != SigningStatus::valid) return result;
    result.information.identifier = check.blob.identifier;
    result.information.teamIdentifier = check.blob.team;
    result.information.uniqueCodeHash.assign(check.uniqueCodeHash.begin(), check.uniqueCodeHash.end());
    result.information.mainExecutable = std::move(mainExecutable);
    result.information.infoPlist = check.blob.infoPlist;
    result.information.notarized = notarized(check.blob, trust);
    return result;
}

Validation failed(SigningStatus status) {
    Validation result;
    result.status = status;
    return result;
}

} // namespace

int statusCode(SigningStatus status) {
    for (const auto& entry : statusTable)
        if (entry.status == status) return entry.code;
    return -1;
}

std::string_view describe(SigningStatus status) {
    for (const auto& entry : statusTable)
        if (entry.status == status) return entry.text;
    return "unknown status";
}

std::optional<Requirement> Requirement::parse(std::string_view text) {
    if (text.substr(0, requirementPrefix.size()) != requirementPrefix) return std::nullopt;
    text.remove_prefix(requirementPrefix.size());
    std::size_t quote = text.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    Requirement requirement;
    requirement.team = text.substr(0, quote);
    text.remove_prefix(quote);
    if (text.substr(0, requirementMiddle.size()) != requirementMiddle) return std::nullopt;
    text.remove_prefix(requirementMiddle.size());
    quote = text.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    requirement.identifier = text.substr(0, quote);
    text.remove_prefix(quote + 1);
    if (text == notarizedClause) requirement.notarized = true;
    else if (!text.empty()) return std::nullopt;
    if (!format::validTeam(requirement.team) || !format::validIdentifier(requirement.identifier)) return std::nullopt;
    return requirement;
}

std::string Requirement::text() const {
    std::string out(requirementPrefix);
    out += team;
    out += requirementMiddle;
    out += identifier;
    out += '"';
    if (notarized) out += notarizedClause;
    return out;
}

std::optional<std::string> bundleExecutable(const std::string& infoPlist) {
    plist_t root = nullptr;
    plist_from_memory(infoPlist.data(), static_cast<std::uint32_t>(infoPlist.size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::string> name;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, "CFBundleExecutable");
        if (item && plist_get_node_type(item) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(item, &value);
            if (value) {
                std::string text(value);
                std::free(value);
                if (format::validRelativePath(text) && text.find('/') == std::string::npos) name = std::move(text);
            }
        }
    }
    plist_free(root);
    return name;
}

TrustStore::TrustStore() : folder_(std::string(defaultLocation)) {}

TrustStore::TrustStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

ProgramCheck checkProgram(int fd) {
    ProgramCheck check;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        check.status = SigningStatus::codeNotFound;
        return check;
    }
    auto size = static_cast<std::uint64_t>(status.st_size);
    std::array<std::uint8_t, format::trailerSize> trailer{};
    std::optional<std::uint64_t> blobLength;
    if (size >= trailer.size() && detail::readExact(fd, trailer.data(), trailer.size(), static_cast<off_t>(size - trailer.size())))
        blobLength = format::trailerBlobLength(trailer);
    check.status = SigningStatus::unsignedCode;
    if (!blobLength) return check;

    check.status = SigningStatus::invalidSignature;
    if (*blobLength > format::maxBlobSize || *blobLength > size - trailer.size()) return check;
    std::uint64_t codeLength = size - trailer.size() - *blobLength;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*blobLength));
    if (!detail::readExact(fd, bytes.data(), bytes.size(), static_cast<off_t>(codeLength))) return check;
    auto blob = SignatureBlob::parse(bytes);
    if (!blob) return check;
    auto digests = detail::hashFile(fd, codeLength, size);
    if (!digests || digests->prefix != blob->codeDigest) return check;
    std::vector<std::uint8_t> directory = blob->codeDirectory();
    if (!detail::verifyEd25519(blob->makerKey, directory, blob->makerSignature)) return check;
    auto unique = detail::sha256(directory);
    if (!unique) return check;
    // A notarization that does not verify is a damaged signature, not merely a missing one.
    if (blob->notarization &&
        !detail::verifyEd25519(blob->notarization->key, format::notaryMessage(*unique), blob->notarization->signature))
        return check;

    check.status = SigningStatus::valid;
    check.blob = std::move(*blob);
    check.fileDigest = digests->whole;
    check.uniqueCodeHash = *unique;
    return check;
}

bool trusted(const SignatureBlob& blob, const Trust& trust) {
    for (const auto& [team, key] : trust.makers)
        if (team == blob.team && key == blob.makerKey) return true;
    return false;
}

bool notarized(const SignatureBlob& blob, const Trust& trust) {
    return blob.notarization && trust.notary && blob.notarization->key == *trust.notary;
}

SigningStatus judge(const SignatureBlob& blob, const Trust& trust, const Requirement* requirement) {
    if (!trusted(blob, trust)) return SigningStatus::notTrusted;
    if (!requirement) return SigningStatus::valid;
    if (blob.team != requirement->team || blob.identifier != requirement->identifier) return SigningStatus::requirementNotMet;
    if (requirement->notarized && !notarized(blob, trust)) return SigningStatus::requirementNotMet;
    return SigningStatus::valid;
}

Validation validatePath(const std::filesystem::path& path, const Requirement* requirement, const TrustStore& store,
                        bool bundleOnly) {
    Fd code = detail::openNoFollow(path, O_RDONLY | O_NONBLOCK);
    struct stat status {};
    if (!code || ::fstat(code.get(), &status) != 0) return failed(SigningStatus::codeNotFound);
    if (!S_ISDIR(status.st_mode) && (bundleOnly || !S_ISREG(status.st_mode))) return failed(SigningStatus::codeNotFound);
    auto trust = loadTrust(store);
    if (!trust) return failed(SigningStatus::trustStoreUnavailable);
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    if (error) return failed(SigningStatus::codeNotFound);
    if (!S_ISDIR(status.st_mode)) return finish(checkProgram(code.get()), *trust, requirement, absolute);
    BundleCheck bundle(*trust, 0);
    ProgramCheck check = bundle.run(code.get());
    return finish(check, *trust, requirement, absolute / bundle.mainPath());
}

Validation validateStatic(const std::filesystem::path& path, const Requirement& requirement, const TrustStore& store) {
    return validatePath(path, &requirement, store, false);
}

Validation validateProcess(pid_t pid, const Requirement& requirement, const TrustStore& store) {
    if (pid <= 0) return failed(SigningStatus::codeNotFound);
    // The /proc entry pins the process: should it end and its id be reused, lookups through this
    // descriptor fail instead of reaching the newcomer.
    std::string proc = "/proc/" + std::to_string(pid);
    Fd process(::open(proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!process) return failed(SigningStatus::codeNotFound);
    // "exe" is the kernel's handle on the running image, not a path: opening it reaches the very file
    // the process runs, even after that path was replaced or removed.
    Fd image(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
    std::array<char, 4096> target{};
    ssize_t length = ::readlinkat(process.get(), "exe", target.data(), target.size() - 1);
    if (!image || length <= 0) return failed(SigningStatus::codeNotFound);
    auto trust = loadTrust(store);
    if (!trust) return failed(SigningStatus::trustStoreUnavailable);
    return finish(checkProgram(image.get()), *trust, &requirement,
                  std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(length))));
}

Validation validateSelf(const Requirement& requirement, const TrustStore& store) {
    return validateProcess(::getpid(), requirement, store);
}

Validation validateSender(int socket, const Requirement& requirement, const TrustStore& store) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return failed(SigningStatus::codeNotFound);
    return validateProcess(credentials.pid, requirement, store);
}

SigningStatus assess(const std::filesystem::path& bundle, const TrustStore& store) {
    Validation result = validatePath(bundle, nullptr, store, true);
    if (!result.valid()) return result.status;
    return result.information.notarized ? SigningStatus::valid : SigningStatus::requirementNotMet;
}

} // namespace ostrel::codesigning
