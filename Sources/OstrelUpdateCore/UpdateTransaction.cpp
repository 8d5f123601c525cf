#include "OstrelUpdateCore/UpdateTransaction.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/Descriptor.hpp"

namespace ostrel {

namespace {

using platform::Descriptor;

using update::platformError;

using update::fail;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view codeResources = "Contents/_CodeSignature/CodeResources";

void report(const UpdateTransaction::Checkpoint& checkpoint, const std::string& label) {
    if (checkpoint) checkpoint(label);
}

std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        components.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return components;
        start = slash + 1;
    }
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The folders whose entries an operation changed, each synced once before the operation ends: one
// sync per file for its content, and one per folder rather than one per rename or removal in it.
class FolderSyncs {
public:
    // The folder holding `path` and every folder above it, the root included (as "").
    void touched(const std::string& path) {
        for (std::string folder = folderOf(path); folders_.insert(folder).second && !folder.empty();)
            folder = folderOf(folder);
    }
    void sync(int root) {
        UpdateTransaction::syncFolders(root, folders_);
        folders_.clear();
    }

private:
    std::set<std::string> folders_;
};

// Removes `path` below `root`; its folder is synced with the others at the end.
void removeAnchored(const std::string& path, int root, FolderSyncs& syncs) {
    auto [fd, name] = UpdateTransaction::parentFD(path, root, false);
    Descriptor folder{fd};
    if (::unlinkat(folder.fd, name.c_str(), 0) != 0) fail("Could not remove installation file.");
    syncs.touched(path);
}

// Removes the empty folder `path` below `root` and syncs the folder that held it. One already gone
// (a recovery that runs again) is fine; one that still holds anything is not the caller's to remove.
void removeFolderAnchored(const std::string& path, int root, const char* notEmpty, FolderSyncs& syncs) {
    struct stat info {};
    if (::fstatat(root, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return;
    auto [fd, name] = UpdateTransaction::parentFD(path, root, false);
    Descriptor folder{fd};
    if (::unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOENT) return;
        fail(errno == ENOTEMPTY || errno == EEXIST ? notEmpty : "Could not remove installation folder.");
    }
    syncs.touched(path);
}

// Whether the file system holding `folder` lacks the room a new file of `bytes` takes.
bool lacksRoom(int folder, std::size_t bytes) {
    struct statvfs space {};
    if (::fstatvfs(folder, &space) != 0) return false;
    const unsigned long long unit = space.f_frsize != 0 ? space.f_frsize : 4096;
    // Some file systems keep no count of inodes and report none free.
    const bool noInode = space.f_files != 0 && space.f_favail < 1;
    return noInode || space.f_bavail < (bytes + unit - 1) / unit + 1;
}

bool isTemporaryName(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const std::string_view prefix = ProtectedFile::temporaryPrefix;
    return name.compare(0, prefix.size(), prefix) == 0 && update::isUUID(std::string_view(name).substr(prefix.size()));
}

} // namespace

std::pair<int, std::string> UpdateTransaction::parentFD(const std::string& path, int root, bool create) {
    if (!UpdateTree::safeRelative(path)) fail("Unsafe installation path.");
    auto components = componentsOf(path);
    Descriptor current{::fcntl(root, F_DUPFD_CLOEXEC, 0)};
    if (!current.valid()) platformError("duplicate installation folder");
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const char* component = components[i].c_str();
        if (create && ::mkdirat(current.fd, component, 0755) != 0 && errno != EEXIST)
            fail("Could not prepare installation directory.");
        Descriptor next{::openat(current.fd, component, folderFlags)};
        if (!next.valid()) fail("Unsafe installation directory.");
        std::swap(current.fd, next.fd);
    }
    int fd = current.fd;
    current.fd = -1;
    return {fd, components.back()};
}

void UpdateTransaction::writeAnchored(std::string_view content, const std::string& path, int root, mode_t mode,
                                      bool syncFolder) {
    auto [fd, name] = parentFD(path, root, true);
    Descriptor folder{fd};
    const std::string temporary = std::string(ProtectedFile::temporaryPrefix) + update::makeUUID();
    Descriptor file{::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (!file.valid()) fail("Could not prepare installation file.");
    struct Cleanup {
        int folder;
        const std::string& name;
        ~Cleanup() { ::unlinkat(folder, name.c_str(), 0); }
    } cleanup{folder.fd, temporary};

    if (::fchmod(file.fd, mode) != 0) platformError("set installation file mode");
    platform::writeAll(file.fd, content, "write installation file");
    if (::fsync(file.fd) != 0) platformError("sync installation file");
    if (file.close() != 0) platformError("close installation file");
    if (::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0 || (syncFolder && ::fsync(folder.fd) != 0))
        fail("Could not save installation file.");
}

void UpdateTransaction::syncFolders(int root, const std::set<std::string>& folders) {
    // The deepest first: a folder's own entries before the entry that names it.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        if (folder->empty()) {
            if (::fsync(root) != 0) fail("Could not save installation file.");
            continue;
        }
        // Removed since, itself or a folder above it: the folder that held it is synced instead.
        struct stat info {};
        if (::fstatat(root, folder->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
        auto [fd, name] = parentFD(*folder, root, false);
        Descriptor parent{fd};
        Descriptor opened{::openat(parent.fd, name.c_str(), folderFlags)};
        if (!opened.valid()) fail("Could not save installation file.");
        if (::fsync(opened.fd) != 0) fail("Could not save installation file.");
    }
}

void UpdateTransaction::harden(const std::string& target, const std::set<std::string>& paths, std::uint64_t inode,
                               std::uint64_t device, const Checkpoint& checkpoint) {
    if (paths.empty() ||
        !std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return UpdateTree::safeRelative(p); }))
        fail("Unsafe installation paths.");
    Descriptor root{::open(target.c_str(), folderFlags)};
    if (!root.valid()) fail("Unsafe installation folder.");
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    struct stat info {};
    if (::fstat(root.fd, &info) != 0 || info.st_ino != inode || info.st_dev != device ||
        ::fchown(root.fd, user, group) != 0 || ::fchmod(root.fd, 0755) != 0)
        fail("The installation folder changed.");
    report(checkpoint, "root");

    const std::set<std::string> folderSet = foldersOf(paths);
    std::vector<std::string> folders(folderSet.begin(), folderSet.end());
    auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    std::stable_sort(folders.begin(), folders.end(),
                     [&](const std::string& a, const std::string& b) { return depth(a) < depth(b); });

    for (const std::string& relative : folders) {
        auto [fd, name] = parentFD(relative, root.fd, false);
        Descriptor parent{fd};
        Descriptor folder{::openat(parent.fd, name.c_str(), folderFlags)};
        if (!folder.valid()) fail("Unsafe installation directory.");
        if (::fchown(folder.fd, user, group) != 0 || ::fchmod(folder.fd, 0755) != 0)
            fail("Could not protect the installation folder.");
        report(checkpoint, relative);
    }

    for (const std::string& relative : paths) {
        auto [fd, name] = parentFD(relative, root.fd, false);
        Descriptor parent{fd};
        Descriptor file{::openat(parent.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (!file.valid()) fail("Unsafe installed file.");
        if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
            ::fchown(file.fd, user, group) != 0 ||
            ::fchmod(file.fd, UpdateTree::plainMode((info.st_mode & 0111) != 0)) != 0)
            fail("Could not protect the installed file.");
    }

    if (::lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_ino != inode || info.st_dev != device)
        fail("The installation folder changed.");
}

void UpdateTransaction::replace(const std::string& target, const std::string& source, const DigestMap& expected,
                                const DigestMap& desired, const Checkpoint& checkpoint) {
    if (UpdateTree::hashes(target) != expected || UpdateTree::hashes(source) != desired)
        fail("The installed app or update changed.");
    std::set<std::string> executables;
    FileMap contents = UpdateTree::files(source, &executables);

    Descriptor root{::open(target.c_str(), folderFlags)};
    if (!root.valid()) fail("Unsafe installation folder.");
    struct stat identity {};
    if (::fstat(root.fd, &identity) != 0) fail("Installation folder is unavailable.");
    report(checkpoint, "before-write");

    std::vector<std::string> order;
    for (const auto& entry : desired)
        if (entry.first != codeResources) order.push_back(entry.first);
    if (desired.count(std::string(codeResources))) order.emplace_back(codeResources);

    FolderSyncs syncs;
    for (const std::string& path : order) {
        auto old = expected.find(path);
        if (old != expected.end() && old->second == desired.at(path)) continue;
        struct stat existing {};
        if (::fstatat(root.fd, path.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode))
            fail("Unsafe installed file.");
        // The source changed between its digest check and the read: nothing more is written.
        auto content = contents.find(path);
        if (content == contents.end()) fail("The installed app or update changed.");
        writeAnchored(content->second, path, root.fd, UpdateTree::plainMode(executables.count(path) != 0), false);
        syncs.touched(path);
        report(checkpoint, path);
    }

    for (const auto& entry : expected) {
        if (desired.count(entry.first)) continue;
        removeAnchored(entry.first, root.fd, syncs);
        report(checkpoint, "removed:" + entry.first);
    }
    // The seal covers folders as well: a folder the new tree lacks goes once its files are gone,
    // the deepest first (a folder sorts before everything inside it).
    const std::set<std::string> kept = foldersOf(desired), held = foldersOf(expected);
    for (auto folder = held.rbegin(); folder != held.rend(); ++folder) {
        if (kept.count(*folder)) continue;
        removeFolderAnchored(*folder, root.fd, "The installed update did not pass verification.", syncs);
        report(checkpoint, "removed:" + *folder);
    }
    syncs.sync(root.fd);

    contents = FileMap(); // one tree in memory at a time
    struct stat after {};
    if (::lstat(target.c_str(), &after) != 0 || after.st_ino != identity.st_ino || after.st_dev != identity.st_dev ||
        UpdateTree::hashes(target) != desired)
        fail("The installed update did not pass verification.");
}

void UpdateTransaction::restore(const std::string& target, const std::string& backup,
                                const std::set<std::string>& allowedNew, const std::set<std::string>& addedFolders) {
    std::set<std::string> executables;
    FileMap saved = UpdateTree::files(backup, &executables);
    std::set<std::string> known = allowedNew;
    for (const auto& entry : saved) known.insert(entry.first);
    std::set<std::string> knownFolders;
    for (const std::string& path : known) knownFolders.insert(folderOf(path));

    std::vector<std::string> leftovers;
    for (const auto& entry : UpdateTree::files(target))
        if (isTemporaryName(entry.first) && knownFolders.count(folderOf(entry.first))) leftovers.push_back(entry.first);

    // Leftovers are judged and removed through the folder descriptors, never through a link.
    Descriptor root{::open(target.c_str(), folderFlags)};
    if (!root.valid()) fail("Unsafe recovery folder.");
    for (const std::string& path : leftovers) {
        auto [fd, name] = parentFD(path, root.fd, false);
        Descriptor folder{fd};
        struct stat info {};
        if (::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid() || info.st_nlink != 1)
            fail("Unsafe interrupted update file.");
        if (::unlinkat(folder.fd, name.c_str(), 0) != 0) platformError("remove interrupted update file");
    }

    const DigestMap present = UpdateTree::hashes(target);
    for (const auto& entry : present)
        if (!known.count(entry.first)) fail("Unexpected files appeared during the update.");

    // A rollback must not need room the old tree did not: it runs when the disk may be full. Files the
    // update added go first, a file already as the backup has it is left alone, and a file that
    // shrinks back is written before one that grows back.
    FolderSyncs syncs;
    for (const auto& entry : present)
        if (!saved.count(entry.first)) removeAnchored(entry.first, root.fd, syncs);
    struct Pending {
        const std::string* path;
        const std::string* content;
        mode_t mode;
        off_t current; // bytes of the file now at the path; 0 when none
    };
    std::vector<Pending> pending;
    for (const auto& [path, content] : saved) {
        const mode_t mode = UpdateTree::plainMode(executables.count(path) != 0);
        struct stat info {};
        const bool file = ::fstatat(root.fd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
        const auto now = present.find(path);
        if (file && info.st_nlink == 1 && info.st_uid == ::geteuid() && info.st_gid == ::getegid() &&
            (info.st_mode & 07777) == mode && now != present.end() && now->second == UpdateTree::sha256(content))
            continue;
        pending.push_back({&path, &content, mode, file ? info.st_size : 0});
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        return a.current - static_cast<off_t>(a.content->size()) > b.current - static_cast<off_t>(b.content->size());
    });
    for (const Pending& file : pending) {
        // No room for the new copy beside the failed update's: that file goes first, the backup
        // keeps the good one, and a later recovery writes it again should this one be cut off.
        if (file.current > 0 && lacksRoom(root.fd, file.content->size())) removeAnchored(*file.path, root.fd, syncs);
        writeAnchored(*file.content, *file.path, root.fd, file.mode, false);
        syncs.touched(*file.path);
    }
    // Folders the update added go after their files, the deepest first; those the update removed
    // came back with the files written into them.
    const std::set<std::string> savedFolders = foldersOf(saved);
    for (auto folder = addedFolders.rbegin(); folder != addedFolders.rend(); ++folder)
        if (!savedFolders.count(*folder))
            removeFolderAnchored(*folder, root.fd, "Unexpected files appeared during the update.", syncs);
    syncs.sync(root.fd);
    saved = FileMap();

    if (UpdateTree::hashes(target) != UpdateTree::hashes(backup)) fail("The previous app could not be restored.");
}

std::set<std::string> UpdateTransaction::foldersOf(const std::set<std::string>& paths) {
    std::set<std::string> folders;
    for (const std::string& path : paths)
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            folders.insert(path.substr(0, slash));
    return folders;
}

std::set<std::string> UpdateTransaction::foldersOf(const DigestMap& files) {
    std::set<std::string> paths;
    for (const auto& entry : files) paths.insert(entry.first);
    return foldersOf(paths);
}

} // namespace ostrel
