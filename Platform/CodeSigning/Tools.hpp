#pragma once

// The command lines of the `codesign` and `spctl` stand-ins, as functions so that tests can run
// them against a trust store of their own. The programs pass the fixed trust store; no option
// names a store or a key to trust. Free functions; safe from any thread.
//
//   codesign --verify [--strict] [--all-architectures] -R '=REQUIREMENT' PATH
//       0 valid; 1 invalid or untrusted; 3 valid but the requirement is not met; 2 usage
//   codesign --sign KEY.pem --identifier ID --team TEAM [--info-plist FILE] PATH
//   codesign --notarize NOTARY-KEY.pem PATH
//   spctl --assess --type execute BUNDLE
//       0 accepted (a valid, trusted, notarized bundle); 3 rejected; 2 usage

#include "Platform/CodeSigning/CodeSigning.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace ostrel::codesigning {

int codesignTool(const std::vector<std::string>& arguments, const TrustStore& store, std::ostream& errors);
int assessTool(const std::vector<std::string>& arguments, const TrustStore& store, std::ostream& errors);

} // namespace ostrel::codesigning
