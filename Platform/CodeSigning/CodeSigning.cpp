#include "Platform/CodeSigning/CodeSigning.hpp"

#include "Platform/CodeSigning/Detail.hpp"
#include "Platform/CodeSigning/Validation.hpp"

#include <plist/plist.h>

#include <dirent.h>
#include <linux/kcmp.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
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

using detail::maxKeyFileSize;
constexpr std::uint64_t maxProgramSize = std::uint64_t{256} << 20;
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

// What a file was when it was read: a verdict on it holds while none of this changes. A write moves
// the change time, which no user can set.
struct FileStamp {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    nlink_t links = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    FileStamp() = default;
    FileStamp(std::string fileName, const struct stat& status)
        : name(std::move(fileName)), device(status.st_dev), inode(status.st_ino), size(status.st_size),
          mode(status.st_mode), owner(status.st_uid), links(status.st_nlink),
          modified(status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec),
          changed(status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec) {}
    bool operator==(const FileStamp&) const = default;
};

// Folders watched for any change: what was read of a folder after it was watched holds while no
// change is seen. A mount over a folder changes what its path reaches without changing the folder,
// so a change of the mounts counts too. Not thread-safe: its owner locks.
class FolderWatch {
public:
    static constexpr std::uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    // Whether anything changed since it was last asked; always true once it cannot tell.
    bool changed() {
        if (!events_ || !mounts_) return true;
        bool changed = false;
        pollfd mounts{mounts_.get(), POLLPRI, 0};
        if (::poll(&mounts, 1, 0) != 0) changed = true; // the mounts changed (told once), or no telling
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t got = ::read(events_.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) break;
            if (got <= 0) {
                close(); // broken: no more watches
                return true;
            }
            changed = true; // any event, an overflow of the queue too
        }
        return changed;
    }

    // Watches the folder at `path` (a final link is not followed); false when it cannot be.
    bool add(const std::string& path) { return add(path.c_str(), IN_DONT_FOLLOW); }
    // Watches the very folder `fd` is open on.
    bool add(int fd) { return add(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0); }

    // No more watches: every question after is answered with a change.
    void close() {
        events_ = Fd();
        mounts_ = Fd();
    }

private:
    bool add(const char* path, std::uint32_t flags) {
        return events_ && ::inotify_add_watch(events_.get(), path, changes | flags) >= 0;
    }

    Fd events_{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    Fd mounts_{::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC)};
};

// Stores by folder. Reading a store costs a dozen calls and parsing its PEM files far more, and they
// hardly ever change: a store read twice with its folder and every folder above it watched, and no
// change seen in any from before the first of those readings, stands until one is seen.
struct TrustCache {
    struct Store {
        std::vector<FileStamp> stamps;
        Trust trust;
        bool watched = false; // the folder and those above it, since the last change seen
        bool settled = false; // read in full while watched, with no change seen since
    };
    std::mutex mutex;
    std::map<std::string, Store> stores;
    FolderWatch folders;
    std::uint64_t changes = 0;
    std::atomic<std::uint64_t> reads{0};

    static TrustCache& shared() {
        static auto* cache = new TrustCache(); // never destroyed: validations may run during exit
        return *cache;
    }

    void noteChanges() {
        if (!folders.changed()) return;
        ++changes;
        for (auto& [folder, store] : stores) store.watched = store.settled = false;
    }

    // Watches `folder` and every folder above it.
    bool watch(const std::filesystem::path& folder) {
        if (!folder.is_absolute()) return false;
        std::filesystem::path at = folder.lexically_normal();
        for (int depth = 0; depth < 256; ++depth) {
            if (!folders.add(at.string())) return false;
            if (at == at.root_path()) return true;
            at = at.parent_path();
        }
        return false;
    }
};

std::optional<Trust> loadTrust(const TrustStore& store) {
    TrustCache& cache = TrustCache::shared();
    const std::string key = store.folder().string();
    std::uint64_t before = 0;
    bool watched = false;
    {
        std::lock_guard lock(cache.mutex);
        cache.noteChanges();
        before = cache.changes;
        auto found = cache.stores.find(key);
        if (found != cache.stores.end()) {
            if (found->second.settled) return found->second.trust;
            watched = found->second.watched;
        }
    }
    ++cache.reads;
    Fd folder = detail::openNoFollow(store.folder(), O_RDONLY | O_DIRECTORY, AT_FDCWD, safeAncestor);
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) || !safeStoreEntry(status))
        return std::nullopt;
    Fd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return std::nullopt;
    listing.release();

    struct KeyFile {
        std::string team; // empty: the notary
        Fd file;
    };
    std::vector<KeyFile> files;
    std::vector<FileStamp> stamps{FileStamp(".", status)};
    bool failed = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        constexpr std::string_view makerPrefix = "maker-", suffix = ".pem";
        bool maker = name.size() > makerPrefix.size() + suffix.size() &&
                     name.substr(0, makerPrefix.size()) == makerPrefix &&
                     name.substr(name.size() - suffix.size()) == suffix;
        if (!maker && name != "notary.pem") continue;
        std::string team =
            maker ? std::string(name.substr(makerPrefix.size(), name.size() - makerPrefix.size() - suffix.size())) : "";
        Fd file(::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat fileStatus {};
        if ((maker && !format::validTeam(team)) || !file || ::fstat(file.get(), &fileStatus) != 0 ||
            !S_ISREG(fileStatus.st_mode) || fileStatus.st_nlink != 1 || !safeStoreEntry(fileStatus)) {
            failed = true; // a damaged or unsafe key file spoils the whole store
            break;
        }
        stamps.emplace_back(std::string(name), fileStatus);
        files.push_back({std::move(team), std::move(file)});
    }
    ::closedir(dir);
    if (failed) return std::nullopt;
    std::sort(stamps.begin(), stamps.end(), [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });

    std::optional<Trust> parsed;
    {
        std::lock_guard lock(cache.mutex);
        auto found = cache.stores.find(key);
        if (found != cache.stores.end() && found->second.stamps == stamps) parsed = found->second.trust;
    }
    if (!parsed) {
        parsed.emplace();
        for (const KeyFile& keyFile : files) {
            auto pem = detail::readAll(keyFile.file.get(), maxKeyFileSize);
            auto publicKey = pem ? detail::parsePublicKeyPem(*pem) : std::nullopt;
            if (!publicKey) return std::nullopt;
            if (keyFile.team.empty()) parsed->notary = *publicKey;
            else parsed->makers.emplace_back(keyFile.team, *publicKey);
        }
    }
    std::lock_guard lock(cache.mutex);
    cache.noteChanges();
    if (!cache.stores.contains(key) && cache.stores.size() >= 16) cache.stores.clear(); // a handful per process
    TrustCache::Store& entry = cache.stores[key];
    if (!(entry.stamps == stamps)) entry.watched = entry.settled = false;
    entry.stamps = std::move(stamps);
    entry.trust = *parsed;
    if (cache.changes == before) {
        // Read in full with every folder watched from before: it stands. Watched only now: the next
        // reading, with nothing seen meanwhile, is one made under watch.
        if (watched && entry.watched) entry.settled = true;
        else if (!entry.watched) entry.watched = cache.watch(store.folder());
    }
    return parsed;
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
        if (manifest->entries.size() != sealed_.size()) return fail(SigningStatus::resourcesModified);
        for (const auto& entry : manifest->entries) {
            auto found = sealed_.find(entry.path);
            if (found == sealed_.end() || !found->second.matches(entry)) return fail(SigningStatus::resourcesModified);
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
            if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                return stop(SigningStatus::codeNotFound);
            if (S_ISDIR(status.st_mode)) {
                Fd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!child) return stop(SigningStatus::codeNotFound);
                // Folders are sealed too, with their modes: an added one, even empty, breaks the seal.
                if (path != "Contents/_CodeSignature") seal(path, status, std::nullopt);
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
            seal(path, status, std::nullopt); // its content is sealed by its own signature
            return true;
        }
        if (nestedProgramFolder(prefix)) {
            ProgramCheck check = checkProgram(fd.get());
            judgeNested(check);
            if (check.status == SigningStatus::valid) {
                seal(path, status, check.fileDigest);
                return true;
            }
        }
        auto digests = detail::hashFile(fd.get(), 0, static_cast<std::uint64_t>(status.st_size));
        if (!digests) return stop(SigningStatus::codeNotFound);
        seal(path, status, digests->whole);
        return true;
    }

    void seal(const std::string& path, const struct stat& status, std::optional<Digest> digest) {
        sealed_[path] = format::ManifestEntry{path, format::ManifestEntry::sealedMode(status.st_mode), digest};
    }

    const Trust& trust_;
    int nesting_;
    std::string mainPath_;
    std::optional<ProgramCheck> main_;
    std::optional<std::string> codeResources_;
    std::map<std::string, format::ManifestEntry> sealed_;
    std::vector<std::string> nestedTeams_;
    bool nestedFailed_ = false;
    std::size_t count_ = 0;
    SigningStatus failure_ = SigningStatus::valid;
};

// Integrity verdicts on running images, so that each image is hashed once and not at every message.
struct ImageVerdicts {
    std::mutex mutex;
    std::vector<std::pair<FileStamp, ProgramCheck>> entries;

    static ImageVerdicts& shared() {
        static auto* verdicts = new ImageVerdicts(); // never destroyed: validations may run during exit
        return *verdicts;
    }
};

ProgramCheck checkImage(int fd) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) return checkProgram(fd);
    FileStamp identity({}, before);
    ImageVerdicts& verdicts = ImageVerdicts::shared();
    {
        std::lock_guard lock(verdicts.mutex);
        for (const auto& [known, check] : verdicts.entries)
            if (known == identity) return check;
    }
    ProgramCheck check = checkProgram(fd);
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !(FileStamp({}, after) == identity)) return check; // changed while judged
    std::lock_guard lock(verdicts.mutex);
    if (verdicts.entries.size() >= 64) verdicts.entries.erase(verdicts.entries.begin());
    verdicts.entries.emplace_back(identity, check);
    return check;
}

// A whole file of /proc, which reports no size; nothing when it is longer than `limit`.
std::optional<std::string> readProcFile(int folder, const char* name, std::size_t limit) {
    Fd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > limit) return std::nullopt;
    }
}

// One line of /proc/PID/maps: "address perms offset major:minor inode [path]". False when the line
// has not this shape.
struct Mapping {
    std::string_view perms;
    dev_t device = 0;
    unsigned long long inode = 0;
    std::string_view path;
};

std::string_view nextField(std::string_view& rest) {
    std::size_t end = rest.find(' ');
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    std::size_t next = rest.find_first_not_of(" \t");
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
    return field;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value, int base) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parseMapping(std::string_view line, Mapping& mapping) {
    std::string_view rest = line;
    if (nextField(rest).empty()) return false; // address range
    mapping.perms = nextField(rest);
    if (nextField(rest).empty()) return false; // offset
    std::string_view device = nextField(rest);
    std::size_t colon = device.find(':');
    unsigned major = 0, minor = 0;
    if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), major, 16) ||
        !parseNumber(device.substr(colon + 1), minor, 16) || !parseNumber(nextField(rest), mapping.inode, 10))
        return false;
    mapping.device = makedev(major, minor);
    mapping.path = rest;
    return true;
}

bool rootsOnly(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & 022) == 0; }

// When a process started, in clock ticks since boot: with its id, it names the process for good.
std::optional<unsigned long long> startTime(int process) {
    auto stat = readProcFile(process, "stat", 4096);
    if (!stat) return std::nullopt;
    std::size_t name = stat->rfind(')');
    if (name == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(name + 1);
    nextField(rest);
    for (int field = 3; field < 22; ++field) // the start time is the 22nd field
        if (nextField(rest).empty()) return std::nullopt;
    unsigned long long ticks = 0;
    std::string_view value = nextField(rest);
    if (!parseNumber(value, ticks, 10)) return std::nullopt;
    return ticks;
}

// The kernel's record of what one thread maps executable: a software event that writes a record
// into its ring for every executable mapping the thread makes or widens to code (mmap, mprotect,
// MAP_FIXED over another mapping), for an exec and a new name, and for every thread or process it
// starts or ends. The ring is mapped read-only, so the kernel overwrites it and its head only grows:
// a head that has not moved means the thread mapped no code since it was read.
class MappingRing {
public:
    static std::optional<MappingRing> open(pid_t thread) {
        perf_event_attr attributes{};
        attributes.size = sizeof attributes;
        attributes.type = PERF_TYPE_SOFTWARE;
        attributes.config = PERF_COUNT_SW_DUMMY;
        attributes.mmap = 1; // executable mappings only: no mmap_data
        attributes.mmap2 = 1;
        attributes.comm = 1;
        attributes.comm_exec = 1;
        attributes.task = 1;
        attributes.exclude_kernel = 1;
        attributes.exclude_hv = 1;
        MappingRing ring;
        ring.event_ = Fd(static_cast<int>(::syscall(SYS_perf_event_open, &attributes, thread, -1, -1,
                                                    static_cast<unsigned long>(PERF_FLAG_FD_CLOEXEC))));
        if (!ring.event_) return std::nullopt;
        ring.size_ = 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); // the header and one page of records
        void* page = ::mmap(nullptr, ring.size_, PROT_READ, MAP_SHARED, ring.event_.get(), 0);
        if (page == MAP_FAILED) return std::nullopt;
        ring.page_ = static_cast<const perf_event_mmap_page*>(page);
        return ring;
    }

    MappingRing() = default;
    MappingRing(MappingRing&& other) noexcept
        : event_(std::move(other.event_)), page_(std::exchange(other.page_, nullptr)), size_(other.size_) {}
    MappingRing& operator=(MappingRing&& other) noexcept {
        std::swap(event_, other.event_);
        std::swap(page_, other.page_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~MappingRing() {
        if (page_) ::munmap(const_cast<perf_event_mmap_page*>(page_), size_);
    }

    std::uint64_t head() const { return __atomic_load_n(&page_->data_head, __ATOMIC_ACQUIRE); }

private:
    Fd event_;
    const perf_event_mmap_page* page_ = nullptr;
    std::size_t size_ = 0;
};

// The ids of the threads of a process; nothing when they cannot be listed.
std::optional<std::vector<pid_t>> threadsOf(int process) {
    Fd listing(::openat(process, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return std::nullopt;
    listing.release();
    std::vector<pid_t> threads;
    while (dirent* entry = ::readdir(dir)) {
        pid_t thread = 0;
        if (parseNumber(std::string_view(entry->d_name), thread, 10)) threads.push_back(thread);
    }
    ::closedir(dir);
    return threads;
}

// Whether no process but `pid` itself runs in its memory. A process started with CLONE_VM but as a
// process of its own maps into the same memory, yet no record of the threads of `pid` shows it.
// The kernel refuses to compare only processes whose memory this one may not read (as a foreign
// namespace's init); sharing the memory of `pid`, whose maps it reads, one would share that right.
bool memoryOwnedAlone(pid_t pid) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return false;
    bool alone = true;
    while (dirent* entry = ::readdir(dir)) {
        pid_t other = 0;
        if (!parseNumber(std::string_view(entry->d_name), other, 10) || other == pid) continue;
        long same = ::syscall(SYS_kcmp, pid, other, KCMP_VM, 0, 0);
        if (same == 0 || (same < 0 && errno != ESRCH && errno != EPERM)) {
            alone = false; // sharing, or unknown
            break;
        }
    }
    ::closedir(dir);
    return alone;
}

// The records of every thread of a process, with their heads when they were read: while no head
// moves, nothing in the process mapped code, started a thread or a process, or ran exec. A thread
// started since was started by one of them, so its start moved a head.
class MappingRecords {
public:
    static constexpr std::size_t maxThreads = 32;

    // Nothing when more than `limit` threads (or all of them) cannot be watched.
    static std::optional<MappingRecords> watch(pid_t pid, int process, std::size_t limit) {
        limit = std::min(limit, maxThreads);
        MappingRecords records;
        std::vector<pid_t> watched;
        // Threads started while the list is read are listed the next time round; once a list after
        // the heads were read holds no new thread, every thread is watched.
        for (int round = 0; round < 4; ++round) {
            auto threads = threadsOf(process);
            if (!threads || threads->size() > limit) return std::nullopt;
            bool complete = true;
            for (pid_t thread : *threads) {
                if (std::find(watched.begin(), watched.end(), thread) != watched.end()) continue;
                complete = false;
                auto ring = MappingRing::open(thread);
                if (!ring) {
                    if (errno == ESRCH) continue; // ended meanwhile
                    return std::nullopt;
                }
                records.rings_.push_back(std::move(*ring));
                watched.push_back(thread);
                if (records.rings_.size() > limit) return std::nullopt;
            }
            if (complete && !records.heads_.empty())
                return memoryOwnedAlone(pid) ? std::optional(std::move(records)) : std::nullopt;
            records.heads_.clear();
            for (const MappingRing& ring : records.rings_) records.heads_.push_back(ring.head());
        }
        return std::nullopt;
    }

    std::size_t size() const { return rings_.size(); }

    bool unchanged() const {
        for (std::size_t index = 0; index < rings_.size(); ++index)
            if (rings_[index].head() != heads_[index]) return false;
        return true;
    }

private:
    std::vector<MappingRing> rings_;
    std::vector<std::uint64_t> heads_;
};

// Whether the kernel's records of mappings serve; the tests judge without them too.
std::atomic<bool> recordsAllowed{true};
std::atomic<std::uint64_t> mapsRead{0};

// Processes whose mappings passed, with the very maps they passed with: a process whose maps read
// the same again maps the same files, so their verdict holds. Whatever it maps anew, a file replaced
// under it (the old one shows as deleted) or an exec changes its maps and brings a full judgement.
// Reading the maps of a process with a hundred libraries costs the kernel far more than the rest of
// a judgement, so a process whose maps read the same three times is then watched instead: its threads'
// mapping records (no head moved: it mapped no code) and the folders its libraries were found in
// (nothing renamed, removed, added or changed there: every library is still the file at its path).
// Anything seen there, or no records to be had, brings back reading the maps. A few dozen processes
// at most are kept, each with its own records.
//
// The libraries found to be the system's are kept too, for every process: each was looked at after
// its folder and every folder above it were watched, so it stays the system's until a change is
// seen there. A new process that maps only those is judged from its maps alone.
struct SealedProcesses {
    struct Entry {
        pid_t pid = 0;
        unsigned long long started = 0;
        dev_t imageDevice = 0;
        ino_t imageInode = 0;
        std::string maps;
        std::uint64_t remembered = 0; // when, as counted by `remembered` below
        bool staying = false;         // its maps read the same at a later judgement
        std::optional<MappingRecords> records;
    };
    // How many folder changes were seen and verdicts remembered, at some moment.
    struct Moment {
        std::uint64_t changes = 0;
        std::uint64_t remembered = 0;
    };
    // A library mapped as code: the file, and the path it was mapped from.
    using Library = std::tuple<dev_t, ino_t, std::string_view>;
    // A library remembered, owning its path.
    struct KnownLibrary {
        dev_t device = 0;
        ino_t inode = 0;
        std::string path;
    };
    // Orders known libraries and looks up a mapped one as it stands, without copying its path.
    struct LibraryOrder {
        using is_transparent = void;
        static Library key(const Library& library) { return library; }
        static Library key(const KnownLibrary& library) { return {library.device, library.inode, library.path}; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return key(a) < key(b);
        }
    };
    static constexpr std::size_t capacity = 32;
    // Each thread watched holds a descriptor: together they stay far below what a process may open.
    static constexpr std::size_t maxRings = 128;
    // Some hundred libraries a program; a machine's processes share most of theirs.
    static constexpr std::size_t maxLibraries = 4096;
    std::mutex mutex;
    std::vector<Entry> entries;
    std::set<KnownLibrary, LibraryOrder> libraries;
    std::set<std::string, std::less<>> watchedFolders;
    FolderWatch folders;
    Moment counted;

    static SealedProcesses& shared() {
        static auto* processes = new SealedProcesses(); // never destroyed: validations may run during exit
        return *processes;
    }

    Entry* find(pid_t pid, unsigned long long started, const struct stat& image) {
        for (Entry& entry : entries)
            if (entry.pid == pid && entry.started == started && entry.imageDevice == image.st_dev &&
                entry.imageInode == image.st_ino)
                return &entry;
        return nullptr;
    }

    // Any change in a watched folder, or no telling, ends every watch and every library's standing:
    // the maps are read again, and the libraries looked at.
    void noteFolderChanges() {
        if (!folders.changed()) return;
        ++counted.changes;
        for (Entry& entry : entries) entry.records.reset();
        libraries.clear();
        watchedFolders.clear();
    }

    // Watches a folder, open at `fd`, before what is read of it counts. When it cannot be, nothing
    // is watched any more.
    void watchFolder(int fd, std::string_view path) {
        std::lock_guard lock(mutex);
        if (watchedFolders.contains(path)) return;
        if (!folders.add(fd)) {
            folders.close();
            noteFolderChanges();
            return;
        }
        watchedFolders.emplace(path);
    }

    // Those of `mapped` not known to be the system's.
    std::vector<Library> unknownLibraries(const std::vector<Library>& mapped) {
        std::lock_guard lock(mutex);
        std::vector<Library> unknown;
        for (const Library& library : mapped)
            if (!libraries.contains(library)) unknown.push_back(library);
        return unknown;
    }

    // Libraries found to be the system's, with their folders watched from before: they are kept
    // when nothing changed in a watched folder since `before`.
    void rememberLibraries(const std::vector<Library>& found, Moment before) {
        std::lock_guard lock(mutex);
        noteFolderChanges();
        if (counted.changes != before.changes) return;
        if (libraries.size() + found.size() > maxLibraries) libraries.clear();
        for (const auto& [device, inode, path] : found) libraries.insert(KnownLibrary{device, inode, std::string(path)});
    }

    // A process that passed once, one whose maps then read the same again (worth watching: one that
    // only connects and asks once never pays for its watches), and one whose watches hold.
    enum class Standing { unknown, known, staying, watchedUnchanged };

    // Whether the process passed before, and whether its watches still hold that verdict; with the
    // moment before its maps are read, when they must be.
    Standing standing(pid_t pid, unsigned long long started, const struct stat& image, Moment& now) {
        std::lock_guard lock(mutex);
        noteFolderChanges();
        now = counted;
        Entry* entry = find(pid, started, image);
        if (!entry) return Standing::unknown;
        if (entry->records && entry->records->unchanged()) return Standing::watchedUnchanged;
        return entry->staying ? Standing::staying : Standing::known;
    }

    // How many more threads may be watched.
    std::size_t ringsLeft() {
        std::lock_guard lock(mutex);
        std::size_t used = 0;
        for (const Entry& entry : entries) used += entry.records ? entry.records->size() : 0;
        return used < maxRings ? maxRings - used : 0;
    }

    // Whether `maps` are those the process passed with last.
    bool known(pid_t pid, unsigned long long started, const struct stat& image, const std::string& maps) {
        std::lock_guard lock(mutex);
        Entry* entry = find(pid, started, image);
        return entry && entry->maps == maps;
    }

    // Records made before `maps` were read at `before` (none when they could not be), and maps the
    // same as they passed with: from now on the records stand for the maps, when the folders of that
    // verdict were watched already and nothing changed in any since.
    void watch(pid_t pid, unsigned long long started, const struct stat& image, const std::string& maps,
               std::optional<MappingRecords> records, Moment before) {
        std::lock_guard lock(mutex);
        noteFolderChanges();
        Entry* entry = find(pid, started, image);
        if (!entry) return;
        entry->records.reset(); // those that moved
        if (entry->maps != maps) return;
        entry->staying = true;
        if (entry->remembered <= before.remembered && counted.changes == before.changes)
            entry->records = std::move(records);
    }

    // A process that passed, whose libraries' folders are all watched already. Watching its records
    // begins only for maps read after this.
    void remember(pid_t pid, unsigned long long started, const struct stat& image, std::string maps) {
        std::lock_guard lock(mutex);
        std::erase_if(entries, [&](const Entry& entry) { return entry.pid == pid; });
        // When full, those that ended go, then the oldest; one whose id was taken by another never
        // matches and ages out.
        if (entries.size() >= capacity)
            std::erase_if(entries, [](const Entry& entry) { return ::kill(entry.pid, 0) != 0 && errno == ESRCH; });
        if (entries.size() >= capacity) entries.erase(entries.begin());
        entries.push_back(
            Entry{pid, started, image.st_dev, image.st_ino, std::move(maps), ++counted.remembered, false, std::nullopt});
    }
};

// The folders of one judgement that are root's and closed to others, with all the folders above
// them: each is looked at once, however many libraries it holds, and held open so that the
// libraries in it are looked up from it. Each is watched before it is looked at for good, so that
// what is found in it stands until a change is seen there.
class SystemFolders {
public:
    explicit SystemFolders(SealedProcesses& watch) : watch_(watch) {}

    // The folder, open; -1 when it or a folder above it is not root's alone.
    int open(const std::filesystem::path& folder) {
        for (const auto& [path, fd] : opened_)
            if (path == folder.native()) return fd.get();
        const bool root = folder == folder.root_path();
        int parent = root ? -1 : open(folder.parent_path());
        if (!root && parent < 0) return -1;
        constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd fd(root ? ::open(folder.c_str(), flags) : ::openat(parent, folder.filename().c_str(), flags));
        // Only a folder of root's is watched: a folder open to others would report their every change.
        if (!fd || !rootsOnlyFolder(fd.get())) return -1;
        watch_.watchFolder(fd.get(), folder.native());
        if (!rootsOnlyFolder(fd.get())) return -1;
        opened_.emplace_back(folder.native(), std::move(fd));
        return opened_.back().second.get();
    }

private:
    static bool rootsOnlyFolder(int fd) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && rootsOnly(status);
    }

    SealedProcesses& watch_;
    std::vector<std::pair<std::string, Fd>> opened_;
};

// A library of the system: a plain file owned by root and closed to writing by others, in folders
// that are all the same, and still the very file that is mapped.
bool systemLibrary(std::string_view path, dev_t device, ino_t inode, SystemFolders& folders) {
    std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash + 1 == path.size()) return false;
    int folder = folders.open(std::filesystem::path(path.substr(0, std::max<std::size_t>(slash, 1))));
    struct stat status {};
    return folder >= 0 &&
           ::fstatat(folder, std::string(path.substr(slash + 1)).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode) && status.st_dev == device && status.st_ino == inode && rootsOnly(status);
}

// Whether the mappings of a process hold nothing but the image itself and system libraries: those
// known to be, and the others looked at now (and known from then on, when nothing changed meanwhile).
bool mapsOnlySealedCode(const std::string& maps, const struct stat& image, SealedProcesses& sealed,
                        SealedProcesses::Moment before) {
    std::vector<SealedProcesses::Library> mapped; // a library maps several segments: each once
    std::string_view rest = maps;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Only code counts: a line whose permissions deny execution ("r--p") is passed over unread.
        std::size_t perms = line.find(' ');
        if (perms != std::string_view::npos && perms + 4 < line.size() && line[perms + 3] == '-') continue;
        Mapping mapping;
        if (!parseMapping(line, mapping)) return false;
        if (mapping.perms.size() < 3 || mapping.perms[2] != 'x') continue;
        if (mapping.inode == 0) {
            if (mapping.path == "[vdso]" || mapping.path == "[vsyscall]") continue;
            return false; // code made at run time
        }
        if (mapping.device == image.st_dev && mapping.inode == image.st_ino) continue;
        SealedProcesses::Library library(mapping.device, static_cast<ino_t>(mapping.inode), mapping.path);
        if (std::find(mapped.begin(), mapped.end(), library) == mapped.end()) mapped.push_back(library);
    }
    std::vector<SealedProcesses::Library> unknown = sealed.unknownLibraries(mapped);
    SystemFolders folders(sealed);
    for (const auto& [device, inode, path] : unknown)
        if (!systemLibrary(path, device, inode, folders)) return false;
    if (!unknown.empty()) sealed.rememberLibraries(unknown, before);
    return true;
}

// Whether nothing but the image itself and system libraries runs in the process, and nobody traces
// it: code injected with the dynamic loader's help, or by a debugger, makes the signature of the
// image say nothing about what the process does.
bool runsOnlySealedCode(pid_t pid, int process, const struct stat& image) {
    auto status = readProcFile(process, "status", 64 * 1024);
    if (!status) return false;
    std::size_t tracer = status->find("\nTracerPid:");
    if (tracer == std::string::npos) return false;
    std::size_t value = status->find_first_not_of(" \t", tracer + 11);
    if (value == std::string::npos || (*status)[value] != '0' ||
        std::isdigit(static_cast<unsigned char>((*status)[value + 1])))
        return false;

    auto started = startTime(process);
    if (!started) return false;
    SealedProcesses& sealed = SealedProcesses::shared();
    SealedProcesses::Moment before;
    auto standing = sealed.standing(pid, *started, image, before);
    if (standing == SealedProcesses::Standing::watchedUnchanged) return true;
    // Watched from before the maps are read: whatever the process maps after, its records show.
    std::optional<MappingRecords> records;
    if (recordsAllowed && standing == SealedProcesses::Standing::staying)
        records = MappingRecords::watch(pid, process, sealed.ringsLeft());
    auto maps = readProcFile(process, "maps", 8 << 20);
    if (!maps) return false;
    ++mapsRead;
    if (sealed.known(pid, *started, image, *maps)) {
        sealed.watch(pid, *started, image, *maps, std::move(records), before);
        return true;
    }
    if (!mapsOnlySealedCode(*maps, image, sealed, before)) return false;
    sealed.remember(pid, *started, image, std::move(*maps));
    return true;
}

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
            // By pointer and length: a string with a NUL inside is refused, never read as C text.
            std::uint64_t length = 0;
            const char* value = plist_get_string_ptr(item, &length);
            if (value && length == std::strlen(value)) {
                std::string text(value, static_cast<std::size_t>(length));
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
    // Far above any real program: a larger one is refused before it is hashed.
    if (size > maxProgramSize) {
        check.status = SigningStatus::invalidSignature;
        return check;
    }
    std::array<std::uint8_t, format::trailerSize> trailer{};
    std::optional<std::uint64_t> blobLength;
    if (size >= trailer.size() &&
        detail::readExact(fd, trailer.data(), trailer.size(), static_cast<off_t>(size - trailer.size())))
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
    if (blob.team != requirement->team || blob.identifier != requirement->identifier)
        return SigningStatus::requirementNotMet;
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
    struct stat imageStatus {};
    if (!image || length <= 0 || ::fstat(image.get(), &imageStatus) != 0) return failed(SigningStatus::codeNotFound);
    auto trust = loadTrust(store);
    if (!trust) return failed(SigningStatus::trustStoreUnavailable);
    if (!runsOnlySealedCode(pid, process.get(), imageStatus)) return failed(SigningStatus::invalidSignature);
    return finish(checkImage(image.get()), *trust, &requirement,
                  std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(length))));
}

std::uint64_t processMapsReads() { return mapsRead; }

std::uint64_t trustStoreReads() { return TrustCache::shared().reads; }

void useMappingRecords(bool use) { recordsAllowed = use; }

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
