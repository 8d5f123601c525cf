#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

// The root-owned file whose presence says that a program of this system has put the fans into manual
// mode and must give them back. It outlives a crash of its maker, so it is created, checked and removed
// with care: a stray or forged file at the same path must never pass for ours.
//
// No lock: one object is used from one flow of work (the daemon's fan-service queue, the updater's
// main flow). Processes meet only through the file, where the exclusive create lets one claim win.
class RecoveryOwnershipMarker {
public:
    // The four steps of claim() and clear() that can be replaced, so that every failure path can be
    // driven. Opening and the checks of validation always use the system.
    struct Operations {
        // Bytes written, or a negative value. Default: write.
        std::function<std::ptrdiff_t(int descriptor, const void* bytes, std::size_t count)> writeBytes = systemWrite;
        // 0 on success. Default: fsync.
        std::function<int(int descriptor)> syncFile = systemSync;
        // 0 on success. Default: close.
        std::function<int(int descriptor)> closeFile = systemClose;
        // 0 on success, else -1 with errno set. Default: unlink.
        std::function<int(const std::string& path)> removeFile = systemRemove;

        static std::ptrdiff_t systemWrite(int descriptor, const void* bytes, std::size_t count);
        static int systemSync(int descriptor);
        static int systemClose(int descriptor);
        static int systemRemove(const std::string& path);
    };

    // The whole content: 23 bytes, no terminating zero.
    static constexpr std::string_view content = "Ostrel fan recovery v1\n";

    explicit RecoveryOwnershipMarker(std::string path);
    RecoveryOwnershipMarker(std::string path, Operations operations);
    RecoveryOwnershipMarker(const RecoveryOwnershipMarker&) = delete;
    RecoveryOwnershipMarker& operator=(const RecoveryOwnershipMarker&) = delete;

    const std::string& path() const { return path_; }

    // Whether anything exists at the path, a symbolic link judged by its target. Does not validate.
    bool exists() const;
    // Creates the marker exclusively; throws FanControlError and leaves no partial file behind when
    // it can remove it.
    void claim() const;
    // Accepts only our own marker: a root-owned regular file, no group or other permission bits, one
    // link, exactly the marker text. Throws FanControlError, or std::system_error for a read error.
    void validateProtectedExisting() const;
    // Removes the marker; a missing marker counts as cleared. Throws FanControlError.
    void clear() const;

private:
    std::string path_;
    Operations operations_;
};

} // namespace ostrel
