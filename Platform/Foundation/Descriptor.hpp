#pragma once

// Owned file descriptors and whole reads and writes on them, for the code that handles protected
// files (the protected-file routines, the update core, the updater). Any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <unistd.h>

namespace ostrel::platform {

// Closes its descriptor on every way out; `close()` earlier when the result matters.
struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    bool valid() const { return fd >= 0; }
    int close() {
        int result = fd >= 0 ? ::close(fd) : 0;
        fd = -1;
        return result;
    }
};

// Writes all of `content`; throws std::system_error naming `what`.
void writeAll(int fd, std::string_view content, const char* what);

// Reads at most `limit` bytes (until end of file); throws std::system_error naming `what`.
std::string readUpTo(int fd, std::size_t limit, const char* what);

} // namespace ostrel::platform
