/*
 * Replaces a file through a temporary sibling, carrying one success flag through write, sync,
 * close and rename so that a failure at any of them ends in the same cleanup.
 */
#include "Platform/Foundation/AtomicFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrel::platform {

bool writeAtomically(const std::filesystem::path& path, std::string_view contents) {
    // mkostemp fills in the X's in place, so pattern then holds the real name.
    std::string pattern = path.string() + ".XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const char* p = contents.data();
    std::size_t left = contents.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= std::size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the expression, so it runs even after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = std::rename(pattern.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(pattern.c_str());
        return false;
    }
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace ostrel::platform
