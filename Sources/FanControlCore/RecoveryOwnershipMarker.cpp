#include "FanControlCore/RecoveryOwnershipMarker.hpp"

#include "FanControlCore/FanControlError.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace ostrel {

namespace {

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // A failed close of a descriptor that was only read changes nothing.
    ~Descriptor() { ::close(descriptor_); }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

} // namespace

std::ptrdiff_t RecoveryOwnershipMarker::Operations::systemWrite(int descriptor, const void* bytes, std::size_t count) {
    return ::write(descriptor, bytes, count);
}

int RecoveryOwnershipMarker::Operations::systemSync(int descriptor) { return ::fsync(descriptor); }

int RecoveryOwnershipMarker::Operations::systemClose(int descriptor) { return ::close(descriptor); }

int RecoveryOwnershipMarker::Operations::systemRemove(const std::string& path) { return ::unlink(path.c_str()); }

RecoveryOwnershipMarker::RecoveryOwnershipMarker(std::string path)
    : RecoveryOwnershipMarker(std::move(path), Operations{}) {}

RecoveryOwnershipMarker::RecoveryOwnershipMarker(std::string path, Operations operations)
    : path_(std::move(path)), operations_(std::move(operations)) {}

bool RecoveryOwnershipMarker::exists() const {
    struct stat status {};
    return ::stat(path_.c_str(), &status) == 0;
}

void RecoveryOwnershipMarker::claim() const {
    // Exclusive and no-follow: an existing file or link is never taken over, and of two claims at
    // once exactly one wins.
    int descriptor = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) throw FanControlError("Cannot create fan recovery marker");

    bool persisted = true;
    std::size_t written = 0;
    while (written < content.size()) {
        std::size_t remaining = content.size() - written;
        std::ptrdiff_t result = operations_.writeBytes(descriptor, content.data() + written, remaining);
        if (result <= 0 || static_cast<std::size_t>(result) > remaining) {
            persisted = false;
            break;
        }
        written += static_cast<std::size_t>(result);
    }
    if (persisted && operations_.syncFile(descriptor) != 0) persisted = false;
    bool closed = operations_.closeFile(descriptor) == 0;
    if (persisted && closed) return;

    // Take the incomplete marker away so that a later start does not find it.
    bool removed = operations_.removeFile(path_) == 0;
    int removeError = errno;
    std::string message = persisted ? "Cannot close fan recovery marker" : "Cannot persist fan recovery marker";
    if (!removed && removeError != ENOENT) {
        message += "; cannot remove incomplete recovery marker";
    } else if (!closed) {
        message += "; marker close failed";
    }
    throw FanControlError(message);
}

void RecoveryOwnershipMarker::validateProtectedExisting() const {
    // Non-blocking so that a FIFO or device planted at the path cannot stall the caller; no
    // controlling terminal taken by accident. Anything but a regular file is refused below.
    int opened = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (opened < 0) throw FanControlError("Missing protected recovery marker");
    Descriptor descriptor(opened);

    // Everything is judged on the open descriptor, so a file swapped in after the open is never
    // the one accepted.
    struct stat status {};
    bool valid = ::fstat(descriptor.get(), &status) == 0 && status.st_uid == 0 && S_ISREG(status.st_mode) &&
                 (status.st_mode & 077) == 0 && status.st_nlink == 1 &&
                 status.st_size == static_cast<off_t>(content.size());
    if (!valid) throw FanControlError("Invalid protected recovery marker");

    // One byte more than the marker, so that a file that grew after fstat is refused.
    std::array<char, content.size() + 1> buffer{};
    std::size_t total = 0;
    while (total < buffer.size()) {
        ssize_t count = ::read(descriptor.get(), buffer.data() + total, buffer.size() - total);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot read protected recovery marker");
        }
        if (count == 0) break;
        total += static_cast<std::size_t>(count);
    }
    if (std::string_view(buffer.data(), total) != content) throw FanControlError("Invalid protected recovery marker");
}

void RecoveryOwnershipMarker::clear() const {
    if (operations_.removeFile(path_) != 0 && errno != ENOENT) {
        throw FanControlError("Cannot clear fan recovery marker");
    }
}

} // namespace ostrel
