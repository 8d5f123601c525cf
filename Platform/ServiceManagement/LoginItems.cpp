/*
 * Turns programs into login items by writing desktop entries to an autostart folder, and reads the
 * same files back to tell whether the application is registered. Nothing is cached: the file is
 * the only state, so changes made by the desktop's settings show up on the next call. The main
 * application's entry runs the open tool with the bundle path, while a helper's entry runs its
 * program directly. Registering begins with mainAppStatus, which decides between an error, nothing
 * to do and a write.
 */
#include "Platform/ServiceManagement/LoginItems.hpp"

#include "Platform/Defaults/Defaults.hpp"
#include "Platform/Foundation/AtomicFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

// Maps a helper's identifier to its program, relative to the bundle. Identifiers not listed here
// are refused, and the array size has to grow with each new row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> helpers{{
    {"com.morvatek.ostrel.loginhelper", "Contents/Library/LoginItems/OstrelLogin.app/Contents/MacOS/OstrelLoginHelper"},
}};

bool isExecutableFile(const fs::path& path) {
    struct stat status {};
    // The regular-file test is needed because directories usually pass the X_OK check as well.
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// One argument of an Exec line: always quoted, with the characters that are special inside quotes
// escaped, then escaped once more as a string value; "%" is doubled so it is no field code.
std::string execArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        // The two passes compound: "$" becomes "\$" here and "\\$" in the second pass, and a
        // single backslash ends as four.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        // A raw line break would end the Exec line early, since the file is read line by line.
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        case '%': value += "%%"; break;
        default: value += c;
        }
    }
    return value;
}

// The keys of the "Desktop Entry" group, or nothing when the file is no desktop entry.
std::optional<std::map<std::string, std::string>> parseEntry(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> keys;
    std::string line;
    bool inMain = false;
    bool sawMain = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            inMain = line == "[Desktop Entry]";
            if (inMain && sawMain) return std::nullopt; // a group may appear once
            sawMain = sawMain || inMain;
            continue;
        }
        const std::size_t equals = line.find('=');
        // A line without "=" or with nothing before it rejects the whole file, even inside a group
        // whose keys are not kept.
        if (equals == std::string::npos || equals == 0) return std::nullopt;
        if (!sawMain) return std::nullopt; // keys before the first group
        if (!inMain) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::size_t start = equals + 1;
        while (start < line.size() && line[start] == ' ') ++start;
        // emplace keeps the first value of a repeated key. Values are stored with their escapes
        // intact, which mainAppStatus needs for its comparison.
        keys.emplace(std::move(key), line.substr(start));
    }
    // Reaching the end of the file does not set bad(); only a real read error does.
    if (in.bad() || !sawMain) return std::nullopt;
    return keys;
}

// Switched off in the desktop's startup settings.
bool switchedOff(const std::map<std::string, std::string>& keys) {
    auto hidden = keys.find("Hidden");
    auto enabled = keys.find("X-GNOME-Autostart-enabled");
    // Only the exact words count: any other value, or a missing key, leaves the entry switched on.
    return (hidden != keys.end() && hidden->second == "true") ||
           (enabled != keys.end() && enabled->second == "false");
}

std::string entryText(std::string_view name, const std::string& exec) {
    // Both texts are inserted as they are, so exec must already have gone through execArgument.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(name) + "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// Writes an entry atomically, making the autostart folder when it is missing.
bool writeEntry(const fs::path& path, const std::string& text) {
    std::error_code error;
    // A folder that already exists is not reported as an error.
    fs::create_directories(path.parent_path(), error);
    if (error) return false;
    return writeAtomically(path, text);
}

// True when the entry is gone (or was never there).
bool removeEntry(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

} // namespace

std::optional<std::string_view> LoginItems::helperExecutable(std::string_view identifier) {
    for (const auto& [name, executable] : helpers)
        if (name == identifier) return executable;
    return std::nullopt;
}

LoginItems::LoginItems(std::string bundlePath, std::string identifier, std::string executable,
                       std::filesystem::path autostartFolder, std::string openTool)
    : bundlePath_(std::move(bundlePath)), identifier_(std::move(identifier)), executable_(std::move(executable)),
      autostartFolder_(std::move(autostartFolder)), openTool_(std::move(openTool)) {}

LoginItems LoginItems::runningBundle(std::string identifier) {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    const fs::path macOS = program.parent_path();
    const fs::path contents = macOS.parent_path();
    std::string bundle;
    // "/apps/Ostrel.app/Contents/MacOS/Ostrel" gives the bundle "/apps/Ostrel.app". Outside this
    // layout, or when the link cannot be read, the bundle stays empty; mainAppStatus then reports
    // notFound and helpers cannot be enabled.
    if (!error && macOS.filename() == "MacOS" && contents.filename() == "Contents")
        bundle = contents.parent_path().string();
    return LoginItems(std::move(bundle), std::move(identifier), program.filename().string());
}

fs::path LoginItems::defaultAutostartFolder() { return FileDefaults::userConfigurationFolder() / "autostart"; }

fs::path LoginItems::entryPath(std::string_view identifier) const {
    // The suffix is appended as text because identifiers contain dots, and replacing an extension
    // would cut off their last part.
    return autostartFolder_ / (std::string(identifier) + ".desktop");
}

// This text is both written to the entry and compared with it later. Changing its form makes
// existing entries count as notRegistered until they are registered again.
std::string LoginItems::mainAppCommand() const { return execArgument(openTool_) + " " + execArgument(bundlePath_); }

SMAppServiceStatus LoginItems::mainAppStatus() const {
    // Without the test for an empty bundle path, the program would be looked up relative to the
    // current folder.
    if (bundlePath_.empty() || !isExecutableFile(fs::path(bundlePath_) / "Contents/MacOS" / executable_))
        return SMAppServiceStatus::notFound;
    const auto keys = parseEntry(entryPath(identifier_));
    if (!keys) return SMAppServiceStatus::notRegistered;
    // Tested before the command, so the user's switch-off is respected even when the entry still
    // names an old bundle location.
    if (switchedOff(*keys)) return SMAppServiceStatus::requiresApproval;
    auto exec = keys->find("Exec");
    // An entry pointing at another bundle path counts as notRegistered, so registering again after
    // a move rewrites it.
    return exec != keys->end() && exec->second == mainAppCommand() ? SMAppServiceStatus::enabled
                                                                     : SMAppServiceStatus::notRegistered;
}

void LoginItems::registerMainApp() {
    switch (mainAppStatus()) {
    case SMAppServiceStatus::notFound:
        throw ServiceManagementError(bundleMissing, "The application's program could not be found in its bundle.");
    case SMAppServiceStatus::requiresApproval: // the user's choice in the startup settings stands
    case SMAppServiceStatus::enabled: return;
    case SMAppServiceStatus::notRegistered: break;
    }
    // Reached when there is no usable entry or its command differs; the write replaces any file
    // already there.
    if (!writeEntry(entryPath(identifier_), entryText("Ostrel", mainAppCommand())))
        throw ServiceManagementError(entryNotWritten, "The login item could not be written: " +
                                                          std::string(std::strerror(errno)));
}

void LoginItems::unregisterMainApp() {
    const fs::path path = entryPath(identifier_);
    // A switched-off entry parses too, so it is removed together with the choice stored in it.
    if (!parseEntry(path)) return; // none, or not ours to judge
    if (!removeEntry(path))
        throw ServiceManagementError(entryNotWritten, "The login item could not be removed: " +
                                                          std::string(std::strerror(errno)));
}

bool LoginItems::SMLoginItemSetEnabled(std::string_view identifier, bool enabled) {
    const std::optional<std::string_view> helper = helperExecutable(identifier);
    if (!helper || bundlePath_.empty()) return false;
    const fs::path program = fs::path(bundlePath_) / *helper;
    // Applies to both directions: without a runnable helper the call returns false and leaves the
    // folder untouched.
    if (!isExecutableFile(program)) return false;
    const fs::path path = entryPath(identifier);
    // Disabling deletes the file instead of marking it off, and succeeds when there was none.
    if (!enabled) return removeEntry(path);
    return writeEntry(path, entryText("Ostrel Login", execArgument(program.string())));
}

} // namespace ostrel::platform
