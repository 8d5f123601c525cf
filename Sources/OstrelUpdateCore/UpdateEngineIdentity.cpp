/*
 * Recognises the updater's own execution copy from its path, checks that a path is owned by root
 * and closed to writing by others, and runs the hand-over to a fresh copy. The path test compares
 * text and does not look at the file itself.
 */
#include "OstrelUpdateCore/UpdateEngineIdentity.hpp"

#include <sys/stat.h>

#include <string_view>

#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {
namespace {

// The path without its last component, as text ("" when nothing is left).
std::string_view parentView(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives "".
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

} // namespace

bool UpdateEngineIdentity::isExecutionCopy(const std::string& executable, const std::string& root) {
    if (update::lastComponent(executable) != executableName) return false;
    std::string_view folder = parentView(executable);
    std::string_view above = parentView(folder);
    if (folder.empty() || above.empty()) return false;
    if (update::standardizedPath(above) != update::standardizedPath(root)) return false;
    std::string name = update::lastComponent(folder);
    std::string_view prefix = folderPrefix;
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           update::isUUID(std::string_view(name).substr(prefix.size()));
}

void UpdateEngineIdentity::requireProtected(const std::string& path, bool directory) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link fails the type test below. Mode 0755
    // passes; 0775 is refused for its group write bit.
    if (::lstat(path.c_str(), &status) != 0 || status.st_uid != 0 || (status.st_mode & 022) != 0)
        throw UpdateFailure(unprotected);
    // A regular file must have a single hard link, so no second name leads to it; directories
    // normally have several links and are exempt.
    bool expected = directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode) && status.st_nlink == 1;
    if (!expected) throw UpdateFailure(unprotected);
}

void UpdateEngineIdentity::launch(const std::function<void()>& copy, const std::function<void()>& reexecute) {
    copy();
    reexecute();
    // Reached only if reexecute() returns, so returning counts as failure.
    throw UpdateFailure(notReplaced);
}

} // namespace ostrel
