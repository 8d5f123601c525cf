#pragma once

// Lays out and signs an Ostrel.app: the build's own bundle and the bundles tests make are assembled
// by this one routine. Free functions; two calls must not assemble the same folder at once.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/CodeSigning/Signing.hpp"

namespace ostrel::bundle {

struct BundleContents {
    std::string version = "2.2";
    std::string build = "206";
    // The build text embedded in the daemon and the legacy helper; the bundle's build when empty.
    std::optional<std::string> helperBuild;
    std::string appIdentifier = std::string(FanControlIdentity::app);
    std::string updaterIdentifier = std::string(FanControlIdentity::app);
    // "OstrelUpdateFeedURL" of the bundle's Info.plist, when given.
    std::optional<std::string> feedURL;
    // The four programs copied in; an empty path gets a small script that does nothing.
    std::filesystem::path kaltro, helper, updater, login;
    // Further files (relative path → content), sealed with the rest.
    std::map<std::string, std::string> extraFiles;
    bool notarized = true;
};

// Lays out `bundle` afresh, signs every program and the bundle with `maker` and, when asked,
// notarizes the bundle with `notary`. Throws codesigning::SigningError or a file-system error.
void assemble(const std::filesystem::path& bundle, const BundleContents& contents, const codesigning::SigningKey& maker,
              const codesigning::SigningKey& notary);

// The login item's Info.plist as the bundle carries it.
std::string loginInfoPlist(const std::string& version, const std::string& build);

} // namespace ostrel::bundle
