// Assembles and signs Ostrel.app in the build tree, and checks a built bundle. A build tool: it is
// never installed, and the folders it is given are the build's own.
//
//   OstrelBundleTool assemble BUNDLE KEYS TRUST VERSION BUILD KALTRO HELPER UPDATER LOGIN
//     lays out BUNDLE afresh from the four programs, writes its property lists, signs every program
//     and the bundle with the maker key in KEYS (made on first use), notarizes the bundle with the
//     notary key there, and puts both public keys into the trust-store folder TRUST.
//   OstrelBundleTool check BUNDLE TRUST
//     validates the bundle and each of its programs with its requirement, and the assessment.
#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/CodeSigning/Signing.hpp"

#include <plist/plist.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cs = ostrel::codesigning;
using ostrel::FanControlIdentity;

constexpr std::string_view loginIdentifier = "com.morvatek.ostrel.loginhelper";

// Where each program sits in the bundle and which identifier it is signed with.
const fs::path kaltroPath = "Contents/MacOS/Kaltro";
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
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    Dictionary& text(const char* key, std::string_view value) {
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
        plist_dict_set_item(root_, key, plist_copy(value.root_));
        return *this;
    }
    std::string xml() const {
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(root_, &bytes, &length);
        std::string out(bytes ? bytes : "", length);
        plist_to_xml_free(bytes);
        return out;
    }

private:
    plist_t root_;
};

void writeText(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file.flush()) throw cs::SigningError("cannot write " + path.string());
    fs::permissions(path, fs::perms(0644));
}

void copyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

cs::SigningKey keyIn(const fs::path& folder, const char* name) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
    fs::path file = folder / name;
    if (!fs::exists(fs::symlink_status(file))) cs::SigningKey::generate().save(file);
    return cs::SigningKey::load(file);
}

int assemble(const std::vector<std::string>& a) {
    const fs::path bundle = a[0], keys = a[1], trust = a[2];
    const std::string version = a[3], build = a[4];
    const cs::SigningKey maker = keyIn(keys, "maker.key");
    const cs::SigningKey notary = keyIn(keys, "notary.key");
    const std::string_view team = FanControlIdentity::team;

    fs::remove_all(bundle);
    copyProgram(a[5], bundle / kaltroPath);
    copyProgram(a[6], bundle / helperPath);
    copyProgram(a[6], bundle / legacyPath); // the same daemon, installed the older way
    copyProgram(a[7], bundle / updaterPath);
    copyProgram(a[8], bundle / loginPath / "Contents/MacOS/OstrelLoginHelper");

    Dictionary app;
    app.text("CFBundleIdentifier", FanControlIdentity::app)
        .text("CFBundleExecutable", "Kaltro")
        .text("CFBundleName", "Ostrel")
        .text("CFBundlePackageType", "APPL")
        .text("CFBundleShortVersionString", version)
        .text("CFBundleVersion", build);
    writeText(bundle / "Contents/Info.plist", app.xml());

    Dictionary login;
    login.text("CFBundleIdentifier", loginIdentifier)
        .text("CFBundleExecutable", "OstrelLoginHelper")
        .text("CFBundleName", "OstrelLogin")
        .text("CFBundlePackageType", "APPL")
        .text("CFBundleShortVersionString", version)
        .text("CFBundleVersion", build);
    writeText(bundle / loginPath / "Contents/Info.plist", login.xml());

    Dictionary services;
    services.flag(std::string(FanControlIdentity::helper).c_str(), true);
    Dictionary daemon;
    daemon.text("Label", FanControlIdentity::helper)
        .text("BundleProgram", helperPath.string())
        .dictionary("MachServices", services)
        .texts("AssociatedBundleIdentifiers", {std::string(FanControlIdentity::app)});
    writeText(bundle / daemonPlistPath, daemon.xml());

    // The information dictionary embedded in the daemon, read by the legacy installation and the
    // update checks: its build, and the clients it lets in.
    Dictionary embedded;
    embedded.text("CFBundleIdentifier", FanControlIdentity::legacyHelper)
        .text("CFBundleName", "OstrelFanHelper")
        .text("CFBundleShortVersionString", version)
        .text("CFBundleVersion", build)
        .texts("SMAuthorizedClients", {FanControlIdentity::clientRequirement()});
    const std::string helperInfo = embedded.xml();

    // Inside out: nested programs first, then the bundles that seal them.
    cs::signProgram(bundle / helperPath, FanControlIdentity::helper, team, helperInfo, maker);
    cs::signProgram(bundle / legacyPath, FanControlIdentity::legacyHelper, team, helperInfo, maker);
    cs::signProgram(bundle / updaterPath, FanControlIdentity::app, team, "", maker);
    cs::signBundle(bundle / loginPath, loginIdentifier, team, maker);
    cs::signBundle(bundle, FanControlIdentity::app, team, maker);
    cs::notarize(bundle, notary);

    cs::trustMaker(trust, team, maker);
    cs::trustNotary(trust, notary);
    return 0;
}

int check(const std::vector<std::string>& a) {
    const fs::path bundle = a[0];
    const cs::TrustStore store{fs::path(a[1])};
    auto requirement = [](std::string_view identifier, bool notarized = false) {
        return cs::Requirement{std::string(FanControlIdentity::team), std::string(identifier), notarized};
    };
    struct Item {
        fs::path path;
        cs::Requirement requirement;
    };
    const std::vector<Item> items{
        {bundle, requirement(FanControlIdentity::app, true)},
        {bundle / helperPath, requirement(FanControlIdentity::helper)},
        {bundle / legacyPath, requirement(FanControlIdentity::legacyHelper)},
        {bundle / updaterPath, requirement(FanControlIdentity::app)},
        {bundle / loginPath, requirement(loginIdentifier)},
    };
    int failures = 0;
    for (const Item& item : items) {
        cs::Validation result = cs::validateStatic(item.path, item.requirement, store);
        if (!result.valid()) {
            std::cerr << item.path.string() << ": " << cs::describe(result.status) << '\n';
            ++failures;
        }
    }
    if (cs::SigningStatus status = cs::assess(bundle, store); status != cs::SigningStatus::valid) {
        std::cerr << bundle.string() << ": assessment rejected (" << cs::describe(status) << ")\n";
        ++failures;
    }
    std::cout << bundle.string() << ": " << items.size() + 1 << " checks, " << failures << " refused\n";
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (arguments.size() == 10 && arguments[0] == "assemble") return assemble({arguments.begin() + 1, arguments.end()});
        if (arguments.size() == 3 && arguments[0] == "check") return check({arguments.begin() + 1, arguments.end()});
    } catch (const std::exception& failure) {
        std::cerr << "OstrelBundleTool: " << failure.what() << '\n';
        return 1;
    }
    std::cerr << "usage: OstrelBundleTool assemble BUNDLE KEYS TRUST VERSION BUILD KALTRO HELPER UPDATER LOGIN\n"
                 "       OstrelBundleTool check BUNDLE TRUST\n";
    return 2;
}
