/*
 * Finds, identifies and opens application bundles laid out as Contents/Info.plist and
 * Contents/MacOS. A running process is traced from its executable back to the bundle around it,
 * and the bundle's identifier is read from its property list. Opening goes the other way, from the
 * bundle to its program, but first tries to reach a running instance through a socket named after
 * the identifier. Bad input and unusable bundles are reported as WorkspaceError, while the lookups
 * return nullopt.
 */
#include "Platform/Workspace/Workspace.hpp"

#include "Platform/CodeSigning/Validation.hpp"
#include "Platform/Process/Process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include <plist/plist.h>

namespace ostrel::workspace {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string, and nullopt means it could not be opened.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Accepts a name that is a single path component, so that joining it to a folder cannot lead out
// of that folder.
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

std::optional<std::string> infoString(const fs::path& infoPlist, std::string_view key) {
    std::optional<std::string> bytes = readFile(infoPlist);
    if (!bytes) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (!root) return std::nullopt;
    // The parsed tree must be freed on each return below, so it gets an owner as soon as it is
    // known to exist.
    std::unique_ptr<void, decltype(&plist_free)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t node = plist_dict_get_item(root, std::string(key).c_str());
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value) return std::nullopt;
    // The pointer belongs to the tree that the owner frees on return, so the text is copied out;
    // the explicit length keeps any zero bytes inside it.
    return std::string(value, static_cast<std::size_t>(length));
}

// Works on the path's text alone, without touching the disk: /opt/Demo.app/Contents/MacOS/demo
// gives /opt/Demo.app, and a program in a deeper folder gives nothing.
std::optional<fs::path> enclosingBundle(const fs::path& executable) {
    const fs::path macOS = executable.parent_path();
    const fs::path contents = macOS.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    fs::path bundle = contents.parent_path();
    // For /Contents/MacOS/demo the parent is the root, which has no file name and is no bundle.
    if (bundle.empty() || bundle.filename().empty()) return std::nullopt;
    return bundle;
}

fs::path bundleExecutable(const fs::path& bundle) {
    std::optional<std::string> info = readFile(bundle / "Contents/Info.plist");
    if (!info) throw WorkspaceError("The application " + bundle.string() + " has no readable Info.plist.");
    std::optional<std::string> name = codesigning::bundleExecutable(*info);
    if (!name) throw WorkspaceError("The application " + bundle.string() + " names no valid executable.");
    const fs::path program = bundle / "Contents/MacOS" / *name;
    struct stat status {};
    // lstat does not follow links, so a symbolic link in place of the program is refused even if
    // its target could run.
    if (::lstat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(program.c_str(), X_OK) != 0) {
        throw WorkspaceError("The application's executable " + program.string() + " is missing or not executable.");
    }
    return program;
}

std::vector<RunningApplication> runningApplications(std::string_view identifier) {
    std::vector<RunningApplication> found;
    std::map<fs::path, bool> matches; // bundle → whether its identifier is the one asked for
    const uid_t user = ::getuid();
    for (pid_t pid : process::ids()) {
        std::optional<process::UserIds> ids = process::userIds(pid);
        // Other users' processes are skipped, as are those that ended since the list was taken and
        // have no ids to read.
        if (!ids || ids->real != user) continue;
        std::optional<fs::path> executable = process::executablePath(pid);
        if (!executable) continue;
        std::optional<fs::path> bundle = enclosingBundle(*executable);
        if (!bundle) continue;
        auto known = matches.find(*bundle);
        if (known == matches.end()) {
            // Several processes may share a bundle, so its Info.plist is read once per call. An
            // unreadable identifier is nullopt, which never equals the text asked for.
            known = matches
                        .emplace(*bundle, infoString(*bundle / "Contents/Info.plist", "CFBundleIdentifier") ==
                                              std::string(identifier))
                        .first;
        }
        if (known->second) found.push_back({pid, *bundle});
    }
    return found;
}

fs::path runtimeFolder() {
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    // A relative or empty value is ignored in favour of the user's usual folder, for example
    // /run/user/1000.
    if (runtime && runtime[0] == '/') return runtime;
    return fs::path("/run/user") / std::to_string(::getuid());
}

fs::path reopenSocket(std::string_view identifier) {
    if (!plainName(identifier)) throw WorkspaceError("Invalid application identifier.");
    return runtimeFolder() / (std::string(identifier) + ".reopen");
}

// The program is checked first, so a broken bundle throws even when an instance is running. Then
// the steps fall through in order: a delivered reopen request ends the call without a second
// process, a launch in the user session is tried if asked for, and a detached launch is the last
// resort.
void openApplication(const fs::path& bundle, bool viaUserSession) {
    const fs::path program = bundleExecutable(bundle);
    std::optional<std::string> identifier = infoString(bundle / "Contents/Info.plist", "CFBundleIdentifier");
    if (identifier && plainName(*identifier) && sendReopen(reopenSocket(*identifier))) return;
    const std::vector<std::string> arguments{program.string()};
    if (viaUserSession && launchInUserSession(program, arguments)) return;
    launchDetached(program, arguments);
}

void openURL(std::string_view url) {
    // A scheme first: the text can then never be read as an option of the opener.
    const std::size_t colon = url.find(':');
    // The scheme must start with a letter and go on with letters, digits, '+', '-' or '.':
    // "mailto:x" passes, while ":x", "1a:x" and "a b:x" do not.
    bool valid = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
    for (std::size_t i = 0; valid && i < colon; ++i) {
        const char c = url[i];
        valid = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    // Program arguments end at the first zero byte, so a URL containing one would reach the opener
    // cut short.
    if (!valid || url.find('\0') != std::string_view::npos) throw WorkspaceError("Not a URL: " + std::string(url));
    launchDetached(std::string(urlOpener), {std::string(urlOpener), std::string(url)});
}

} // namespace ostrel::workspace
