/*
 * Gives the tests a disposable signed application: a TempFolder holds both the trust store and the
 * bundle, and a Workspace hands out the paths to them. Constructing a Workspace fills only the
 * store; makeBundle() must run before the bundle is used, and seal() again after a change the
 * outer seal should accept. Keys are generated once and shared read-only, while the files are
 * private to one Workspace and are removed with it.
 */
#pragma once

// Throw-away keys, trust stores and bundles for the code-signing tests.

#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/CodeSigning/Signing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace ostrel::codesigning::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view team = "TEAM4TESTS";
// A Workspace registers no key for this team.
inline constexpr std::string_view otherTeam = "OTHERTEAM1";
inline constexpr std::string_view appId = "com.example.app";
inline constexpr std::string_view helperId = "com.example.helper";
// Begins with helperId, and is also the file name of the program at legacy().
inline constexpr std::string_view legacyId = "com.example.helper.legacy";
inline constexpr std::string_view loginId = "com.example.login";

inline Requirement requirement(std::string_view identifier, std::string_view teamId = team, bool notarized = false) {
    // Requirement takes the team first, the reverse of this function's order. Both are strings, so
    // swapping them would still compile.
    return Requirement{std::string(teamId), std::string(identifier), notarized};
}

// Returns an empty string when the file cannot be opened.
inline std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Removes the old file first, so a link at the path is replaced and not written through. The mode
// is set once the stream has closed, and does not depend on the umask.
inline void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

// Flips one bit, so the byte is sure to differ: 'm' (0x6D) becomes 'M' (0x4D). Offsets wrap, so 20
// in a 17-byte file means byte 3; the file must not be empty. The mode is read before writeFile
// removes the file and is then put back, which leaves the content as the only change.
inline void flipByte(const fs::path& path, std::size_t offset) {
    std::string content = readFile(path);
    content[offset % content.size()] ^= 0x20;
    writeFile(path, content, fs::status(path).permissions());
}

// The map sorts its keys, so equal entries give equal bytes and tests can compare the text
// directly. Keys and values go in unescaped, so they must not contain & or <.
inline std::string infoPlist(const std::map<std::string, std::string>& entries) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) xml += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
    return xml + "</dict>\n</plist>\n";
}

// A private folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the X characters in place, so it needs a writable string.
        std::string pattern = (fs::temp_directory_path() / "codesigning-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // With an error_code, file system errors are not thrown; an exception leaving a destructor
        // would end the program.
        std::error_code error;
        fs::remove_all(path_, error);
    }
    // Two owners of one path would delete the folder under each other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Keys made once per test program: a trusted maker, a stranger and the notary.
struct Keys {
    SigningKey maker = SigningKey::generate();
    SigningKey stranger = SigningKey::generate();
    SigningKey notary = SigningKey::generate();

    static const Keys& shared() {
        static const Keys keys;
        return keys;
    }
};

// A trust store that trusts the maker for `team` and knows the notary, and a bundle laid out like
// the application's, signed inside out.
class Workspace {
public:
    Workspace() {
        // The stranger's key is not registered, so the store does not know signatures made with
        // it.
        trustMaker(storePath(), team, keys().maker);
        trustNotary(storePath(), keys().notary);
    }

    const Keys& keys() const { return Keys::shared(); }
    fs::path root() const { return temp_.path(); }
    fs::path storePath() const { return temp_.path() / "trust"; }
    TrustStore store() const { return TrustStore(storePath()); }

    fs::path bundle() const { return temp_.path() / "App.app"; }
    fs::path helper() const { return bundle() / "Contents/MacOS/Helper"; }
    fs::path legacy() const { return bundle() / "Contents/Library/LaunchServices" / legacyId; }
    fs::path login() const { return bundle() / "Contents/Library/LoginItems/Login.app"; }

    // Nested code is signed before the outer bundle, because signing rewrites files: a program
    // signed after seal() would no longer match what the manifest records.
    void makeBundle() {
        const SigningKey& maker = keys().maker;
        writeFile(login() / "Contents/Info.plist",
                  infoPlist({{"CFBundleExecutable", "Login"}, {"CFBundleIdentifier", std::string(loginId)}}));
        writeFile(login() / "Contents/MacOS/Login", "login item code", fs::perms(0755));
        signBundle(login(), loginId, team, maker);

        writeFile(helper(), "helper code", fs::perms(0755));
        signProgram(helper(), helperId, team, infoPlist({{"CFBundleVersion", "206"}}), maker);
        // Same code text as the helper, so the two are told apart by identifier and not by
        // content.
        writeFile(legacy(), "helper code", fs::perms(0755));
        signProgram(legacy(), legacyId, team, infoPlist({{"CFBundleVersion", "206"}}), maker);

        writeFile(bundle() / "Contents/Info.plist", infoPlist({{"CFBundleExecutable", "Main"},
                                                               {"CFBundleIdentifier", std::string(appId)},
                                                               {"CFBundleVersion", "206"}}));
        writeFile(bundle() / "Contents/MacOS/Main", "main program code", fs::perms(0755));
        writeFile(bundle() / "Contents/Resources/data.txt", "resource data");
        writeFile(bundle() / "Contents/Library/LaunchDaemons/helper.plist",
                  infoPlist({{"Label", std::string(helperId)}}));
        seal();
    }

    // A null key stands for the maker's.
    void seal(const SigningKey* key = nullptr, std::string_view teamId = team) {
        signBundle(bundle(), appId, teamId, key ? *key : keys().maker);
    }

private:
    TempFolder temp_;
};

} // namespace ostrel::codesigning::testing
