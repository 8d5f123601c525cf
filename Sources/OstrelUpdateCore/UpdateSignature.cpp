#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"

namespace ostrel {

std::string UpdateSignature::requirement(const std::string& identifier, bool notarized) {
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += FanControlIdentity::team;
    text += "\" and identifier \"" + identifier + "\"";
    if (notarized) text += " and notarized";
    return text;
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
