#pragma once

// Signed bundles for tests: a maker key and a notary key made for the test, their public halves in
// a trust store inside the test's folder, and bundles assembled with them. Confined to the test's
// thread.

#include <filesystem>
#include <functional>
#include <string>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "Tests/Support/BundleAssembly.hpp"

namespace ostrel::testing {

class SignedBundles {
public:
    explicit SignedBundles(std::filesystem::path folder);

    // Assembles folder/name/Ostrel.app and returns its path.
    std::string make(const std::string& name, const bundle::BundleContents& contents = {}) const;

    // Checks against this trust store; `assess` stands in for the assessment tool (by default it
    // accepts everything).
    UpdateSignature::Checks checks(std::function<void(const std::string&)> assess = [](const std::string&) {}) const;

    const codesigning::TrustStore& store() const { return store_; }
    const codesigning::SigningKey& maker() const { return maker_; }
    const codesigning::SigningKey& notary() const { return notary_; }

private:
    std::filesystem::path folder_;
    codesigning::TrustStore store_;
    codesigning::SigningKey maker_ = codesigning::SigningKey::generate();
    codesigning::SigningKey notary_ = codesigning::SigningKey::generate();
};

} // namespace ostrel::testing
