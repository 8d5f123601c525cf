// The update tests' entry: as root, each test process runs as the first process of a process-id
// namespace of its own with its own /proc. The updater looks for the application's processes by path
// and user across /proc and signals them; other tests on the same machine run programs at the same
// paths as the same user, and must neither be seen nor signalled. Whatever a test leaves running
// ends with it.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::getpid() != 1) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            std::perror("unshare");
            return 1;
        }
        const pid_t first = ::fork();
        if (first < 0) return 1;
        if (first > 0) {
            int status = 0;
            ::waitpid(first, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            std::perror("mount /proc");
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
