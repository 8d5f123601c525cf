/*
 * Signs each bundle with the same two keys the constructor enters in the trust store, which the
 * checks then consult.
 */
#include "Tests/Support/SignedBundles.hpp"

#include "FanControlCore/FanControlIdentity.hpp"

namespace ostrel::testing {

// Members initialize in declaration order, so folder_ already holds the moved path here; reading
// the parameter again would not.
SignedBundles::SignedBundles(std::filesystem::path folder) : folder_(std::move(folder)), store_(folder_ / "trust") {
    codesigning::trustMaker(store_.folder(), FanControlIdentity::team, maker_);
    codesigning::trustNotary(store_.folder(), notary_);
}

std::string SignedBundles::make(const std::string& name, const bundle::BundleContents& contents) const {
    // The bundle's own name is fixed, so only `name` keeps two bundles apart.
    auto bundle = folder_ / name / "Ostrel.app";
    bundle::assemble(bundle, contents, maker_, notary_);
    return bundle.string();
}

UpdateSignature::Checks SignedBundles::checks(std::function<void(const std::string&)> assess) const {
    return UpdateSignature::Checks{store_, std::move(assess)};
}

} // namespace ostrel::testing
