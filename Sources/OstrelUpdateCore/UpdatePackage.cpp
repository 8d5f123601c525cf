/*
 * Turns an update archive into an unpacked application folder, and reads, hashes and copies such
 * folders without following links inside them. Walk is the shared reader: UpdateTree::files() runs
 * it and returns contents by relative path, hashes() and sealedCopy() build on that, and
 * UpdateArchive::extract() ends with it to check what was unpacked. extract() depends on its
 * order: digest, private copy, listing, and only then unpacking. The tree walk and the archive
 * listing apply the same path, size and count limits, which also bound memory, because file
 * contents are held in memory.
 */
#include "OstrelUpdateCore/UpdatePackage.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/FixedPaths.hpp"

namespace ostrel {

namespace {

using platform::Descriptor;

using update::platformError;

using update::fail;

constexpr std::string_view allowedCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The names in an open folder, sorted so that a walk is the same every time.
std::vector<std::string> entriesOf(int folder) {
    // closedir() closes the descriptor handed to fdopendir(), so a duplicate is given away and the
    // caller's stays open. The two share one read position, hence the rewind.
    int copy = ::dup(folder);
    if (copy < 0) platformError("open update folder");
    DIR* directory = ::fdopendir(copy);
    if (directory == nullptr) {
        ::close(copy);
        fail("Update folder is unavailable.");
    }
    ::rewinddir(directory);
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error. Only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Saved at once, because closedir() may overwrite errno.
    int error = errno;
    ::closedir(directory);
    if (error != 0) {
        errno = error;
        platformError("list update folder");
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One walk of a tree. Every folder is opened relative to its parent and every file relative to its
// folder, neither through a link, and each is judged by the descriptor it was opened as.
class Walk {
public:
    // `base` must be absolute, normalized and without a trailing slash, since escapes() compares
    // it as text. `executables` may be null when the caller does not need the execute bits.
    Walk(std::string base, std::set<std::string>* executables) : base_(std::move(base)), executables_(executables) {}

    // Recurses through item(), with one descriptor held open per level. Depth is bounded because
    // item() refuses paths of 1024 characters or more: one-letter names joined by slashes reach at
    // most 512 levels.
    void folder(int fd, const std::string& prefix) {
        for (const std::string& name : entriesOf(fd)) item(fd, prefix, name);
    }

    FileMap files;

private:
    void item(int parent, const std::string& prefix, const std::string& name) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat listed {};
        if (::fstatat(parent, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) fail("Update file disappeared.");
        // Links are refused either way; this only picks the message. One that stays inside the
        // tree fails further down, at the latest as an unsupported file.
        if (S_ISLNK(listed.st_mode) && escapes(parent, prefix, name)) fail("Update path escaped its folder.");
        if (!UpdateTree::safeRelative(relative)) fail("Unsafe update path.");
        // Folders count towards the limit as well as files.
        if (++items_ > UpdateTree::maximumItems) fail("Too many update files.");

        if (S_ISDIR(listed.st_mode)) {
            Descriptor child{::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (!child.valid())
                fail(errno == ENOENT ? "Update file disappeared." : "Update changed during verification.");
            struct stat opened {};
            // Device and inode must match the listing, which proves that the opened folder is the
            // one inspected and not a replacement.
            if (::fstat(child.fd, &opened) != 0 || opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino)
                fail("Update changed during verification.");
            folder(child.fd, relative);
            return;
        }
        // A second hard link would let the file be changed through a name outside this tree, so
        // exactly one is required.
        if (!S_ISREG(listed.st_mode) || listed.st_nlink != 1 || listed.st_size < 0 ||
            static_cast<std::uint64_t>(listed.st_size) > UpdateTree::maximumFileBytes)
            fail("Unsupported update file.");

        // Non-blocking: something swapped in for the file between the listing and the open (a FIFO)
        // must not hold the walk; it is refused by the identity check below.
        Descriptor file{::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (!file.valid()) fail("Could not read update file.");
        struct stat opened {};
        if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != listed.st_dev ||
            opened.st_ino != listed.st_ino || opened.st_nlink != 1)
            fail("Update changed during verification.");
        // One byte more than inspected, so a file that grew is refused rather than cut.
        std::string content =
            platform::readUpTo(file.fd, static_cast<std::size_t>(listed.st_size) + 1, "read update file");
        if (file.close() != 0) platformError("close update file");
        // For a listed size of 100, up to 101 bytes are requested, and both 99 and 101 are
        // refused: the file must neither shrink nor grow.
        if (content.size() != static_cast<std::size_t>(listed.st_size) ||
            total_ + content.size() > UpdateTree::maximumTotalBytes)
            fail("Invalid update size.");
        total_ += content.size();
        // One execute bit of the three is enough, taken from the opened file rather than from the
        // listing.
        if (executables_ != nullptr && (opened.st_mode & 0111) != 0) executables_->insert(relative);
        files.emplace(relative, std::move(content));
    }

    // Whether a link leads outside the tree; read, never followed.
    bool escapes(int parent, const std::string& prefix, const std::string& name) const {
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
        if (n < 0) fail("Update file disappeared.");
        // readlinkat() adds no terminating zero; its return value is the only length.
        target.resize(static_cast<std::size_t>(n));
        std::filesystem::path resolved = target;
        // Resolved as text only. With base /t/App and prefix Contents, the target ../../x becomes
        // /t/x, which is outside.
        if (resolved.is_relative()) resolved = std::filesystem::path(base_) / prefix / resolved;
        // The added slash keeps a sibling such as /t/Apple from passing as part of /t/App.
        return !startsWith(resolved.lexically_normal().string(), base_ + "/");
    }

    std::string base_;
    std::set<std::string>* executables_;
    std::size_t items_ = 0;
    std::uint64_t total_ = 0;
};

// Makes every missing folder of `path` with mode 0700; existing folders are kept as they are.
void makeFolders(const std::filesystem::path& path) {
    std::filesystem::path partial;
    // Works from the top down: a/b/c tries a, then a/b, then a/b/c, so each parent exists before
    // its child.
    for (const auto& component : path) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) platformError("create update folder");
    }
}

DigestMap digestsOf(const FileMap& files) {
    DigestMap digests;
    for (const auto& [path, content] : files) digests.emplace_hint(digests.end(), path, UpdateTree::sha256(content));
    return digests;
}

// Removes the working folder of an extraction unless the extraction succeeded.
struct WorkingFolder {
    std::string path;
    bool keep = false;
    ~WorkingFolder() {
        if (keep) return;
        // Errors are dropped because this destructor may run while another exception is unwinding,
        // when a second throw would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Splits at blanks and tabs. A run of them counts as one separator, so no field is empty.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

} // namespace

bool UpdateTree::safeRelative(std::string_view path) {
    // Allows 1 to 1023 characters. Callers join accepted paths to a folder, so nothing absolute or
    // climbing may pass.
    if (path.empty() || path.size() >= 1024) return false;
    if (path.front() == '/' || path.back() == '/') return false;
    if (path.find_first_not_of(allowedCharacters) != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view piece =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // With outer slashes already refused, an empty piece means a doubled slash: a//b fails
        // here, as do a/./b and a/../b. Names that merely begin with a dot, like .x, pass.
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

FileMap UpdateTree::files(const std::string& folder, std::set<std::string>* executables) {
    struct stat listed {};
    if (::lstat(folder.c_str(), &listed) != 0 || !S_ISDIR(listed.st_mode)) fail("Unsafe update folder.");
    Descriptor root{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!root.valid()) fail("Update folder is unavailable.");
    struct stat opened {};
    if (::fstat(root.fd, &opened) != 0 || opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino)
        fail("Unsafe update folder.");

    // Links are judged against the folder as the system names it, links above it resolved.
    std::error_code error;
    auto base = std::filesystem::canonical(folder, error);
    if (error) fail("Update folder is unavailable.");

    Walk walk(base.lexically_normal().string(), executables);
    walk.folder(root.fd, "");
    // Folders add no entries to the map, so a tree made only of empty folders counts as empty.
    if (walk.files.empty()) fail("Empty update.");
    return std::move(walk.files);
}

DigestMap UpdateTree::hashes(const std::string& folder) { return digestsOf(files(folder)); }

void UpdateTree::sealedCopy(const std::string& source, const std::string& destination) {
    std::set<std::string> executables;
    FileMap contents = files(source, &executables);
    // Taken from the bytes in memory that are about to be written, so the comparison at the end
    // covers exactly what this call read, even if the source changes meanwhile.
    const DigestMap expected = digestsOf(contents);
    makeFolders(destination);
    Descriptor root{::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!root.valid()) platformError("open update copy");
    // Each file synced once as it is written, each folder once at the end.
    for (const auto& [path, content] : contents) {
        makeFolders((std::filesystem::path(destination) / path).parent_path());
        // Only whether the source was executable is passed on; its other permission bits do not
        // reach the copy.
        UpdateTransaction::writeAnchored(content, path, root.fd, plainMode(executables.count(path) != 0), false);
    }
    std::set<std::string> folders = UpdateTransaction::foldersOf(contents);
    // The empty path stands for the destination itself, whose own entries need syncing too.
    folders.insert("");
    UpdateTransaction::syncFolders(root.fd, folders);
    // Only one tree is held at a time: the written contents go before the copy is read back.
    contents = FileMap();
    // Whole maps are compared, so a file that was already in the destination but is not in the
    // source fails the copy as well. Empty source folders are neither copied nor noticed.
    if (hashes(destination) != expected) fail("Could not seal update copy.");
}

// Trailing slashes are dropped first, so /r/transaction-UUID/ is split into /r and
// transaction-UUID. A candidate without a slash gets the parent ".", and one directly under the
// root folder gets "/".
bool UpdateTree::recoveryChild(const std::string& candidate, const std::string& root) {
    std::string_view text = candidate;
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    auto slash = text.rfind('/');
    std::string parent = slash == std::string_view::npos ? "." : std::string(text.substr(0, slash == 0 ? 1 : slash));
    std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    constexpr std::string_view prefix = "transaction-";
    return update::standardizedPath(parent) == update::standardizedPath(root) && startsWith(name, prefix) &&
           update::isUUID(name.substr(prefix.size()));
}

std::string UpdateTree::sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0x2F becomes "2f". Lower case matters, because digests are
        // compared as text.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

std::string UpdateArchive::extract(const std::string& archive, const std::string& sha256) {
    // A missing archive is no archive here; `read` reports it as the read error it is.
    struct stat listed {};
    if (::lstat(archive.c_str(), &listed) != 0) fail("Invalid update archive.");
    // The archive is read once. The digest and the private copy both come from these bytes, so
    // later changes to the archive file have no effect.
    std::string bytes = read(archive);

    // sha256() yields lower case, so a digest given in capitals must be lowered to match.
    std::string expected = sha256;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (UpdateTree::sha256(bytes) != expected) fail("The update archive did not pass verification.");

    const std::string folder = update::temporaryFolder() + "/OstrelUpdate-" + update::makeUUID();
    // An existing folder is an error here, unlike in makeFolders(): this one must be new and
    // closed to other users.
    if (::mkdir(folder.c_str(), 0700) != 0) platformError("create update working folder");
    // Created only after mkdir succeeded, so the cleanup cannot remove a folder that this call did
    // not make.
    WorkingFolder working{folder};

    const std::string copy = folder + "/archive.zip";
    {
        Descriptor file{::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (!file.valid()) platformError("create update archive copy");
        platform::writeAll(file.fd, bytes, "write update archive copy");
        if (file.close() != 0) platformError("close update archive copy");
    }
    // Frees the archive's memory before the tools run and the unpacked tree is read in.
    bytes = std::string();

    // Called for its exceptions; the returned names are not needed. It must come before unpacking,
    // so that a refused archive writes no entries to disk.
    paths(UpdateProcess::run(std::string(FixedPaths::zipinfoTool), {"-l", copy}, listingTimeout));

    const std::string unpacked = folder + "/unpacked";
    if (::mkdir(unpacked.c_str(), 0700) != 0) platformError("create update unpack folder");
    // Never -K or -X: stored owners and special mode bits stay out of the unpacked tree.
    UpdateProcess::run(std::string(FixedPaths::unzipTool), {"-qq", "-n", copy, "-d", unpacked}, unpackTimeout);

    const std::string app = unpacked + "/Ostrel.app";
    // The contents are discarded. The walk throws if the unpacked tree holds links, unsupported
    // files or too much data, whatever sizes the listing declared.
    UpdateTree::files(app);
    // Set after the last step that can fail. From here on the working folder outlives the call,
    // and removing it is left to the caller.
    working.keep = true;
    return app;
}

std::string UpdateArchive::read(const std::string& archive) {
    constexpr const char* unreadable = "Could not read the update archive";
    const auto acceptable = [](const struct stat& info) {
        return S_ISREG(info.st_mode) && info.st_size >= 1 &&
               static_cast<std::uint64_t>(info.st_size) <= UpdateTree::maximumFileBytes;
    };
    // Judged before it is opened, so that no device is ever opened; then again as opened, since the
    // path may have been swapped in between. Non-blocking, so that a FIFO cannot hold the open.
    struct stat listed {};
    if (::lstat(archive.c_str(), &listed) != 0) platformError(unreadable);
    if (!acceptable(listed)) fail("Invalid update archive.");
    Descriptor file{::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.valid()) platformError(unreadable);
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) platformError(unreadable);
    if (!acceptable(opened) || opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino)
        fail("Invalid update archive.");
    // One byte past the judged size: a file that changed size since is refused, never cut.
    const auto size = static_cast<std::size_t>(opened.st_size);
    std::string bytes = platform::readUpTo(file.fd, size + 1, unreadable);
    if (bytes.size() != size) fail("Invalid update archive.");
    return bytes;
}

std::vector<std::string> UpdateArchive::paths(std::string_view listing) {
    constexpr std::string_view countMarker = "number of entries: ";
    std::optional<std::int64_t> expectedCount;
    std::vector<std::string> names;
    std::set<std::string, std::less<>> seen;
    std::uint64_t total = 0;

    std::size_t start = 0;
    while (start <= listing.size()) {
        std::size_t end = listing.find('\n', start);
        std::string_view line =
            listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Stepping past the end stops the loop after a last line without a newline.
        start = end == std::string_view::npos ? listing.size() + 1 : end + 1;
        if (line.empty()) continue;

        if (auto marker = line.find(countMarker); marker != std::string_view::npos) {
            std::string_view rest = line.substr(marker + countMarker.size());
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
            // There is no `continue`, so this line also goes through the entry test below. An
            // entry line whose name contains the marker has extra blanks and fails the ten-field
            // test. Text that is no integer leaves the count unset or invalid, and the final check
            // refuses it.
            expectedCount = update::parseInteger(rest);
        }

        auto fields = fieldsOf(line);
        if (fields.empty()) continue;
        std::string_view permissions = fields[0];
        // Entries are recognised by a first field like -rw-r--r--: one type character and nine
        // permission characters. Other lines are taken as headings or totals; an entry skipped
        // this way shows up as a wrong count at the end.
        if (permissions.size() != 10 || permissions.substr(1).find_first_not_of("rwxstST-") != std::string_view::npos)
            continue;
        // An entry reads like "-rw-r--r-- 3.0 unx 120 tx 80 defN DATE TIME Ostrel.app/a": field 3
        // is the unpacked size, 120, and field 9 the name. A name with a blank makes eleven fields
        // and is refused rather than cut short.
        if (fields.size() != 10) fail("Unsupported archive entry.");
        // Only plain files and folders may be unpacked; a link entry starts with "l" and stops
        // here.
        if (permissions[0] != '-' && permissions[0] != 'd') fail("Unsupported archive entry.");
        auto size = update::parseInteger(fields[3]);
        if (!size || *size < 0) fail("Unsupported archive entry.");

        std::string name(fields[9]);
        // Folder entries end in a slash. Without it, a folder and a file of the same name collide
        // as duplicates below.
        if (!name.empty() && name.back() == '/') name.pop_back();
        // The slash in the prefix matters: Ostrel.app2/x is refused.
        if (!UpdateTree::safeRelative(name) || (name != "Ostrel.app" && !startsWith(name, "Ostrel.app/")))
            fail("Unsafe or duplicate archive path.");
        if (!seen.insert(name).second) fail("Unsafe or duplicate archive path.");

        auto bytes = static_cast<std::uint64_t>(*size);
        // The single size is tested first, so the sum only adds a bounded number to a total that
        // has already passed.
        if (bytes > UpdateTree::maximumFileBytes || total + bytes > UpdateTree::maximumTotalBytes ||
            seen.size() > UpdateTree::maximumItems)
            fail("Update archive is too large.");
        total += bytes;
        names.push_back(std::move(name));
    }

    // The archive's own count must equal the entries accepted: if it states 5 and only 4 lines
    // were recognised, one was skipped and the archive is refused. A listing without a count fails
    // too.
    if (!expectedCount || *expectedCount != static_cast<std::int64_t>(names.size()) ||
        !seen.count("Ostrel.app/Contents/Info.plist") || !seen.count("Ostrel.app/Contents/MacOS/Kaltro"))
        fail("This archive does not contain a complete Ostrel package.");
    return names;
}

} // namespace ostrel
