/*
 * Builds a complete signed app bundle on disk from the given programs, generated property lists
 * and extra files. assemble does it in a fixed order: it clears the folder, copies the programs,
 * writes the other files, signs from the inside out and, if asked, notarizes. A signature covers
 * the content as it is at that moment, so anything to be added to the bundle has to be written
 * before the signing starts. Dictionary produces the property-list texts, while writeFile and
 * copyProgram create missing folders and set the permissions.
 */
#include "BundleAssembly.hpp"

#include <cstdint>
#include <fstream>
#include <string_view>
#include <vector>

#include <plist/plist.h>

namespace ostrel::bundle {

namespace {

namespace fs = std::filesystem;
namespace cs = ostrel::codesigning;

// Used for the login item's Info.plist and again for its signature, so that the two identifiers
// agree.
constexpr std::string_view loginIdentifier = "com.morvatek.ostrel.loginhelper";

// Where each program sits in the bundle.
const fs::path kaltroPath = "Contents/MacOS/Kaltro";
// Also written into the daemon's property list as BundleProgram, so that the entry follows the
// file if the path changes.
const fs::path helperPath = "Contents/MacOS/OstrelFanHelper";
const fs::path updaterPath = "Contents/MacOS/OstrelUpdater";
const fs::path daemonPlistPath = fs::path("Contents/Library/LaunchDaemons") / std::string(FanControlIdentity::plist);
const fs::path legacyPath = fs::path("Contents/Library/LaunchServices") / std::string(FanControlIdentity::legacyHelper);
const fs::path loginPath = "Contents/Library/LoginItems/OstrelLogin.app";

// A property-list dictionary built with the platform library, so that texts are escaped properly.
class Dictionary {
public:
    Dictionary() : root_(plist_new_dict()) {}
    ~Dictionary() { plist_free(root_); }
    // The object owns root_ and frees it, so a copy would free the same tree twice.
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    Dictionary& text(const char* key, std::string_view value) {
        // The dictionary takes ownership of the new node, so it is not freed here. The std::string
        // copy supplies the terminating null that a string_view does not promise.
        plist_dict_set_item(root_, key, plist_new_string(std::string(value).c_str()));
        return *this;
    }
    Dictionary& flag(const char* key, bool value) {
        plist_dict_set_item(root_, key, plist_new_bool(value));
        return *this;
    }
    Dictionary& texts(const char* key, const std::vector<std::string>& values) {
        plist_t array = plist_new_array();
        for (const std::string& value : values) plist_array_append_item(array, plist_new_string(value.c_str()));
        plist_dict_set_item(root_, key, array);
        return *this;
    }
    Dictionary& dictionary(const char* key, Dictionary& value) {
        // A copy is stored because the outer dictionary frees what it holds, and value still frees
        // its own root. Later changes to value therefore do not show here.
        plist_dict_set_item(root_, key, plist_copy(value.root_));
        return *this;
    }
    std::string xml() const {
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(root_, &bytes, &length);
        // The text is copied before the library's buffer is released; without a buffer the result
        // is an empty string.
        std::string out(bytes ? bytes : "", length);
        plist_to_xml_free(bytes);
        return out;
    }

private:
    plist_t root_;
};

void writeFile(const fs::path& path, const std::string& content, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // The flush pushes buffered bytes out before the check, so a full disk is noticed here. A file
    // that could not be opened fails the same check.
    if (!file.flush()) throw cs::SigningError("cannot write " + path.string());
    fs::permissions(path, mode);
}

void copyProgram(const fs::path& from, const fs::path& to) {
    if (from.empty()) {
        writeFile(to, "#!/bin/sh\nexit 0\n", fs::perms(0755));
        return;
    }
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Set explicitly because copy_file carries over the source's permissions, which may lack the
    // executable bit.
    fs::permissions(to, fs::perms(0755));
}

} // namespace

std::string loginInfoPlist(const std::string& version, const std::string& build) {
    Dictionary login;
    login.text("CFBundleIdentifier", loginIdentifier)
        .text("CFBundleExecutable", "OstrelLoginHelper")
        .text("CFBundleName", "OstrelLogin")
        .text("CFBundlePackageType", "APPL")
        .text("CFBundleShortVersionString", version)
        .text("CFBundleVersion", build);
    return login.xml();
}

void assemble(const fs::path& bundle, const BundleContents& contents, const cs::SigningKey& maker,
              const cs::SigningKey& notary) {
    const std::string_view team = FanControlIdentity::team;

    // Files left from an earlier assembly would otherwise be sealed into the new bundle. A folder
    // that does not exist yet is no error.
    fs::remove_all(bundle);
    copyProgram(contents.kaltro, bundle / kaltroPath);
    copyProgram(contents.helper, bundle / helperPath);
    copyProgram(contents.helper, bundle / legacyPath); // the same daemon, installed the older way
    copyProgram(contents.updater, bundle / updaterPath);
    copyProgram(contents.login, bundle / loginPath / "Contents/MacOS/OstrelLoginHelper");

    Dictionary app;
    app.text("CFBundleIdentifier", contents.appIdentifier)
        .text("CFBundleExecutable", "Kaltro")
        .text("CFBundleName", "Ostrel")
        .text("CFBundlePackageType", "APPL")
        .text("CFBundleShortVersionString", contents.version)
        .text("CFBundleVersion", contents.build);
    // Without a feed address the key is left out altogether, not written as an empty text.
    if (contents.feedURL) app.text("OstrelUpdateFeedURL", *contents.feedURL);
    writeFile(bundle / "Contents/Info.plist", app.xml(), fs::perms(0644));
    writeFile(bundle / loginPath / "Contents/Info.plist", loginInfoPlist(contents.version, contents.build),
              fs::perms(0644));

    Dictionary services;
    // The Mach service has the same name as the daemon's Label below; both come from
    // FanControlIdentity::helper.
    services.flag(std::string(FanControlIdentity::helper).c_str(), true);
    Dictionary daemon;
    daemon.text("Label", FanControlIdentity::helper)
        .text("BundleProgram", helperPath.string())
        .dictionary("MachServices", services)
        .texts("AssociatedBundleIdentifiers", {std::string(FanControlIdentity::app)});
    writeFile(bundle / daemonPlistPath, daemon.xml(), fs::perms(0644));

    // Written after the generated files, so an extra file with the same path replaces the
    // generated one and is what gets signed.
    for (const auto& [path, content] : contents.extraFiles) writeFile(bundle / path, content, fs::perms(0644));

    // The information dictionary embedded in the daemon, read by the legacy installation and the
    // update checks: its build, and the clients it lets in.
    Dictionary embedded;
    // This one text goes into both the daemon and the legacy copy, so their builds agree. With
    // build "206" and helperBuild "205" the bundle says 206 while both helpers say 205, which
    // gives a test an outdated daemon.
    embedded.text("CFBundleIdentifier", FanControlIdentity::legacyHelper)
        .text("CFBundleName", "OstrelFanHelper")
        .text("CFBundleShortVersionString", contents.version)
        .text("CFBundleVersion", contents.helperBuild.value_or(contents.build))
        .texts("SMAuthorizedClients", {FanControlIdentity::clientRequirement()});
    const std::string helperInfo = embedded.xml();

    // Inside out: nested programs first, then the bundles that seal them.
    cs::signProgram(bundle / helperPath, FanControlIdentity::helper, team, helperInfo, maker);
    cs::signProgram(bundle / legacyPath, FanControlIdentity::legacyHelper, team, helperInfo, maker);
    cs::signProgram(bundle / updaterPath, contents.updaterIdentifier, team, "", maker);
    cs::signBundle(bundle / loginPath, loginIdentifier, team, maker);
    cs::signBundle(bundle, contents.appIdentifier, team, maker);
    // Comes last because it applies to the finished bundle; signing again afterwards would change
    // what was notarized.
    if (contents.notarized) cs::notarize(bundle, notary);
}

} // namespace ostrel::bundle
