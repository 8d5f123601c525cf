/*
 * Gives a root test its own view of the file system by stacking mounts that the host does not see.
 * enterPrivateNamespace must come first: it cuts the process's mounts off from the host's, and the
 * other two functions write their copies under the fresh /tmp it makes. Those bind extended
 * account tables over the real ones and lay programs over existing folders. A failed mount ends
 * the call and leaves the earlier mounts in place; they go when the namespace's last process ends.
 */
#include "Tests/Support/PrivateNamespace.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace ostrel::testing {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called straight after the call that failed.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Mounts a fresh tmpfs over `folder`, keeping the trees below it reachable at their own paths.
std::string mask(const fs::path& folder, const char* mode, const std::vector<fs::path>& keep) {
    fs::path real = fs::weakly_canonical(folder);
    std::vector<std::pair<fs::path, fs::path>> kept; // tree, where it is parked
    for (const fs::path& tree : keep) {
        fs::path path = fs::weakly_canonical(tree);
        // Compares whole path parts, so /home/a/src lies below /home but /home2 does not. Both
        // sides are canonical because a masked folder may be a link, as /var/run often is.
        if (std::mismatch(real.begin(), real.end(), path.begin(), path.end()).first != real.end()) continue;
        // A name of its own: in a process-id namespace every test is process 1.
        char name[] = "/dev/shm/ostrel-system-XXXXXX";
        if (::mkdtemp(name) == nullptr) return failure("/dev/shm");
        const fs::path park = name;
        if (::mount(path.c_str(), park.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return failure(path);
        kept.emplace_back(path, park);
    }
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, mode) != 0) return failure(folder);
    // The fresh tmpfs is empty, so each tree's folder is made again before its bind. The parked
    // mount is detached before the remove, which can only take away an empty folder.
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
    // Mounts are often shared by default; without this the tmpfs mounts would spread back to the
    // host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("private /");
    for (const char* folder : {"/var/run", "/Library", "/Applications", "/tmp", "/etc/ostrel", "/home"}) {
        std::error_code ignored;
        fs::create_directories(folder, ignored); // the mount point itself, empty, on the host
        const char* mode = std::string(folder) == "/tmp" ? "mode=1777" : "mode=0755";
        if (std::string error = mask(folder, mode, keep); !error.empty()) return error;
    }
    return {};
}

std::string addAccount(const std::string& name, unsigned uid) {
    const std::string id = std::to_string(uid);
    const std::pair<const char*, std::string> tables[] =
        {{"/etc/passwd", name + ":x:" + id + ":" + id + "::/home/" + name + ":/bin/sh\n"},
         {"/etc/group", name + ":x:" + id + ":\n"},
         // sudo's account check looks the user up here too; no password, never expiring.
         {"/etc/shadow", name + ":*:19000:0:99999:7:::\n"}};
    fs::create_directories("/tmp/ostrel-accounts");
    for (const auto& [table, line] : tables) {
        std::ifstream host(table);
        std::stringstream text;
        // Read in full before the copy is opened for writing: on a second call the table is
        // already bound to that same copy, and opening it empties it. Earlier accounts are thus
        // kept.
        text << host.rdbuf();
        const fs::path copy = fs::path("/tmp/ostrel-accounts") / fs::path(table).filename();
        std::ofstream(copy) << text.str() << line;
        ::chmod(copy.c_str(), std::string(table) == "/etc/shadow" ? 0640 : 0644);
        if (::mount(copy.c_str(), table, nullptr, MS_BIND, nullptr) != 0) return failure(table);
    }
    const fs::path home = fs::path("/home") / name;
    fs::create_directories(home);
    if (::chown(home.c_str(), uid, uid) != 0) return failure(home);
    return {};
}

std::string placeTools(const std::map<fs::path, fs::path>& tools) {
    // Tools grouped by the host folder their overlay covers.
    std::map<fs::path, std::vector<std::pair<fs::path, fs::path>>> overlays;
    for (const auto& [path, program] : tools) {
        fs::path base = "/";
        // Climbs to the nearest folder that exists, at the latest the root. For /opt/x/bin/tool
        // with only /opt there, the base is /opt and the relative path x/bin/tool.
        for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
            std::error_code missing;
            if (fs::is_directory(folder, missing)) {
                base = fs::canonical(folder);
                break;
            }
        }
        const fs::path canonicalParent = fs::weakly_canonical(path.parent_path());
        overlays[base].emplace_back(fs::relative(canonicalParent / path.filename(), base), program);
    }
    int layer = 0;
    // The map orders a folder before those below it, so an overlay on a parent cannot hide one
    // mounted earlier on its child.
    for (const auto& [base, placed] : overlays) {
        const fs::path top = "/tmp/ostrel-tools/" + std::to_string(layer++);
        for (const auto& [relative, program] : placed) {
            fs::create_directories((top / relative).parent_path());
            fs::copy_file(program, top / relative, fs::copy_options::overwrite_existing);
            fs::permissions(top / relative, fs::perms(0755));
        }
        // The leftmost lower layer wins, so a placed tool hides a host file of the same name while
        // the rest of the folder shows through. With no upper layer the overlay cannot be written.
        const std::string options = "lowerdir=" + top.string() + ":" + base.string();
        if (::mount("overlay", base.c_str(), "overlay", MS_RDONLY, options.c_str()) != 0) return failure(base);
    }
    return {};
}

} // namespace ostrel::testing
