// OstrelReleaseTool BUNDLE OUTPUT BASE-URL [--trust=FOLDER]
//
// Packs a signed, notarized Ostrel.app into OUTPUT/"Ostrel-<build>.zip" (every entry under
// "Ostrel.app/", plain files and folders, no extra attributes) and writes OUTPUT/"feed.json", the
// feed document that announces it at BASE-URL plus the archive's name. The feed is served with the
// archive from any HTTPS server. A bundle that the application's own package check would refuse is
// refused here, so no such release is shipped. --trust names the trust store of the keys the bundle
// was signed with (default: the system's).

#include "Kaltro/Updates/OstrelUpdateManifest.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

constexpr double zipTimeout = 300;

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int release(const fs::path& bundle, const fs::path& output, std::string base, const codesigning::TrustStore& store) {
    if (bundle.filename() != "Ostrel.app") throw std::runtime_error("the bundle must be named Ostrel.app");
    UpdateSignature::Checks checks{store, [&store](const std::string& path) {
                                       if (codesigning::assess(path, store) != codesigning::SigningStatus::valid)
                                           throw UpdateFailure(UpdateSignature::signatureFailed);
                                   }};
    const VerifiedUpdate verified = UpdateSignature::package(bundle, std::nullopt, true, true, std::nullopt, checks);

    const std::string name = "Ostrel-" + std::to_string(verified.build) + ".zip";
    if (!base.empty() && base.back() != '/') base += '/';
    OstrelUpdateManifest manifest{verified.version, verified.build, base + name, ""};

    fs::create_directories(output);
    const fs::path archive = fs::absolute(output / name);
    fs::remove(archive); // zip would add to an existing archive
    // Links are stored as what they point to (no -y); the package check has already refused them.
    UpdateProcess::run("/bin/sh",
                       {"-c", "cd \"$1\" && exec /usr/bin/zip -q -r -X \"$2\" Ostrel.app", "sh",
                        fs::absolute(bundle).parent_path().string(), archive.string()},
                       zipTimeout);
    manifest.sha256 = UpdateTree::sha256(readWhole(archive));
    manifest.validate(base);

    const fs::path feed = output / "feed.json";
    std::ofstream(feed, std::ios::trunc) << manifest.toJson().dump(2) << '\n';
    std::cout << archive.string() << '\n' << fs::absolute(feed).string() << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    codesigning::TrustStore store;
    if (!arguments.empty() && arguments.back().rfind("--trust=", 0) == 0) {
        store = codesigning::TrustStore(arguments.back().substr(8));
        arguments.pop_back();
    }
    if (arguments.size() != 3) {
        std::cerr << "usage: OstrelReleaseTool BUNDLE OUTPUT BASE-URL [--trust=FOLDER]\n";
        return 64;
    }
    try {
        return release(arguments[0], arguments[1], arguments[2], store);
    } catch (const std::exception& error) {
        std::cerr << "OstrelReleaseTool: " << error.what() << '\n';
        return 1;
    }
}
