#pragma once

// Root's working folders all go to /tmp. Programs that count theirs there (the archive tests, the
// archive preparation bench) take turns through one lock file, held from construction to destruction.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ostrel::testing {

class TemporaryFolderLock {
public:
    TemporaryFolderLock() : fd_(::open("/tmp/ostrel-update-archive-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TemporaryFolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    TemporaryFolderLock(const TemporaryFolderLock&) = delete;
    TemporaryFolderLock& operator=(const TemporaryFolderLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

} // namespace ostrel::testing
