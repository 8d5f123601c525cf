#include "Tests/Support/PrivateNamespace.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrel::testing {

namespace fs = std::filesystem;

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Mounts a fresh tmpfs over `folder`, keeping the trees below it reachable at their own paths.
std::string mask(const fs::path& folder, const char* mode, const std::vector<fs::path>& keep) {
    fs::path real = fs::weakly_canonical(folder);
    std::vector<std::pair<fs::path, fs::path>> kept; // tree, where it is parked
    for (const fs::path& tree : keep) {
        fs::path path = fs::weakly_canonical(tree);
        if (std::mismatch(real.begin(), real.end(), path.begin(), path.end()).first != real.end()) continue;
        fs::path park = "/dev/shm/ostrel-system-" + std::to_string(::getpid()) + "-" + std::to_string(kept.size());
        fs::create_directories(park);
        if (::mount(path.c_str(), park.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return failure(path);
        kept.emplace_back(path, park);
    }
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, mode) != 0) return failure(folder);
    for (const auto& [path, park] : kept) {
        fs::create_directories(path);
        if (::mount(park.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return failure(path);
        ::umount2(park.c_str(), MNT_DETACH);
        fs::remove(park);
    }
    return {};
}

} // namespace

std::string enterPrivateNamespace(const std::vector<fs::path>& keep) {
    if (::unshare(CLONE_NEWNS) != 0) return failure("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("private /");
    for (const char* folder : {"/var/run", "/Library", "/Applications", "/tmp", "/etc/ostrel"}) {
        std::error_code ignored;
        fs::create_directories(folder, ignored); // the mount point itself, empty, on the host
        const char* mode = std::string(folder) == "/tmp" ? "mode=1777" : "mode=0755";
        if (std::string error = mask(folder, mode, keep); !error.empty()) return error;
    }
    return {};
}

} // namespace ostrel::testing
