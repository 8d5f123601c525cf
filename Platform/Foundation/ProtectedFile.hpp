#pragma once

// The one way the update core, the updater and the launchd stand-in read and write files that
// another process trusts or wrote.
// Reading: opened without following a link, then judged on the open descriptor (regular file, one
// link, expected owner, no forbidden permission bits, size within bounds), so a file swapped in
// between is never the one judged. Writing: an exclusively created temporary sibling, synced, moved
// over the target with an atomic rename, then the folder synced. Stateless; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace ostrel {

struct ProtectedFile {
    ProtectedFile() = delete;

    struct Rules {
        uid_t owner = 0;
        mode_t forbiddenModeBits = 077; // group and other access
        std::size_t minimumBytes = 1;
        std::size_t maximumBytes = 8192;
    };

    // What a reader says when the file cannot be opened (`missing`) or breaks a rule (`unsafe`).
    struct Sentences {
        std::string_view missing;
        std::string_view unsafe;
    };

    // The whole content of the file at `path`. Throws UpdateFailure with one of `sentences`, or
    // std::system_error when the open file cannot be read.
    static std::string read(const std::string& path, const Rules& rules, const Sentences& sentences);

    // Replaces the file at `path` with `content` at permission `mode` through a temporary sibling
    // ".ostrel-update-" + UUID, then syncs the folder. Throws UpdateFailure ("Could not write the
    // update.", "Could not commit update file.", "Could not save update state." when the folder's
    // sync fails) or std::system_error for a failed write or sync; a folder that cannot be opened
    // for its sync after the rename is skipped. No temporary file is left behind on any path.
    static void write(std::string_view content, const std::string& path, mode_t mode);

    static constexpr std::string_view temporaryPrefix = ".ostrel-update-";
};

} // namespace ostrel
