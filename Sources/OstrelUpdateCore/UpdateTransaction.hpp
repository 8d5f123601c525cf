#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/Foundation/ProtectedFile.hpp"

namespace ostrel {

// The file layer of an installation: durable record writes, protecting the installed folder,
// replacing its files between two digest maps and putting a backup back. Every tree operation works
// relative to folder descriptors opened without following links, writes through exclusive
// ".ostrel-update-" + UUID siblings and syncs the folder after each rename or removal. Stateless;
// blocks the calling thread; keeps no descriptor open after it returns. One installation at a time
// is the caller's guarantee.
struct UpdateTransaction {
    UpdateTransaction() = delete;

    // Called after each durable step with a label naming it; a throw stops the operation there.
    using Checkpoint = std::function<void(const std::string& label)>;

    // Replaces the file at `path` with `content` at `mode`, and reports success only once the
    // rename has reached the folder on storage.
    static void write(std::string_view content, const std::string& path, mode_t mode) {
        ProtectedFile::write(content, path, mode);
    }

    // Makes the installed tree at `target` root-owned with plain modes, checking that it is still
    // the folder (`inode`, `device`) the caller examined. `paths` are its regular files.
    static void harden(const std::string& target, const std::set<std::string>& paths, std::uint64_t inode,
                       std::uint64_t device, const Checkpoint& checkpoint = {});

    // Turns `target` (which must hash to `expected`) into `source` (which must hash to `desired`),
    // writing only changed files, "Contents/_CodeSignature/CodeResources" last, then removing the
    // files `desired` lacks and, once empty, the folders it lacks.
    static void replace(const std::string& target, const std::string& source, const DigestMap& expected,
                        const DigestMap& desired, const Checkpoint& checkpoint = {});

    // Makes `target` equal to `backup` again, removing files in `allowedNew` and leftover temporary
    // files of interrupted writes, then the folders of `addedFolders` that the backup does not have.
    static void restore(const std::string& target, const std::string& backup, const std::set<std::string>& allowedNew,
                        const std::set<std::string>& addedFolders = {});

    // The folders that hold the given relative file paths: every proper ancestor of each, the
    // installation folder itself excluded.
    static std::set<std::string> foldersOf(const std::set<std::string>& paths);
    static std::set<std::string> foldersOf(const DigestMap& files);

    // A descriptor of the folder holding the last component of `path` below `root`, and that
    // component. The caller closes the descriptor; `root` stays open.
    static std::pair<int, std::string> parentFD(const std::string& path, int root, bool create);

    // Writes `content` to `path` below `root` through an exclusive temporary sibling, a rename and a
    // folder sync, making missing folders on the way. Without `syncFolder` the caller syncs the
    // folder later (syncFolders), once for all its files.
    static void writeAnchored(std::string_view content, const std::string& path, int root, mode_t mode,
                              bool syncFolder = true);

    // Syncs each of `folders` (relative to `root`, "" for `root` itself) once, the deepest first;
    // one that no longer exists is skipped.
    static void syncFolders(int root, const std::set<std::string>& folders);
};

} // namespace ostrel
