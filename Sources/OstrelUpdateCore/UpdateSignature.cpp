#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"

namespace ostrel {

std::string UpdateSignature::requirement(const std::string& identifier, bool notarized) {
    return FanControlIdentity::requirement(identifier, notarized);
}

codesigning::SigningInformation UpdateSignature::validateCode(const std::string& path, const std::string& identifier,
                                                              bool notarized, const codesigning::TrustStore& store) {
    auto parsed = codesigning::Requirement::parse(requirement(identifier, notarized));
    if (!parsed) throw UpdateFailure(signatureFailed);
    auto validation = codesigning::validateStatic(path, *parsed, store);
    if (!validation.valid()) throw UpdateFailure(signatureFailed);
    return validation.information;
}

} // namespace ostrel
