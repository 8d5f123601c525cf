/*
 * Decides whether an update bundle is acceptable and returns what was accepted. `package` hashes
 * the bundle's files, judges identity and build from Info.plist, then checks the signatures of the
 * app and its nested programs, and leaves the system assessment for last. The first failed check
 * throws, so a VerifiedUpdate exists only for a bundle that got through all of them. That record
 * can be passed back as `assessed`, and a matching digest map then replaces a second assessment.
 * Separately, two login service property lists are compared with their version keys left out.
 */
#include <cstdlib>
#include <memory>
#include <system_error>

#include <plist/plist.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/FixedPaths.hpp"

namespace ostrel {

namespace {

using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

// A property list in XML or binary form; nothing when the bytes are neither.
Plist parsePlist(std::string_view bytes) {
    // Stays null for input that is empty, too long for the library's 32-bit length or not
    // parsable; callers test the returned pointer before using it.
    plist_t root = nullptr;
    if (!bytes.empty() && bytes.size() <= UINT32_MAX)
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    return Plist(root, &plist_free);
}

// Gives nothing both for a missing key and for a value of another type, so a build number stored
// as an integer counts as absent.
std::optional<std::string> stringEntry(plist_t dictionary, const char* key) {
    plist_t node = plist_dict_get_item(dictionary, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // The library hands out its own allocated copy, which the caller must free once the text has
    // been copied.
    std::free(value);
    return text;
}

// Numbers compare by value, whether stored as integers or reals; containers compare deeply.
bool sameValue(plist_t a, plist_t b) {
    plist_type ta = plist_get_node_type(a), tb = plist_get_node_type(b);
    auto number = [](plist_t node, plist_type type, long double& out) {
        if (type == PLIST_REAL) {
            double value = 0;
            plist_get_real_val(node, &value);
            out = value;
            return true;
        }
        if (type == PLIST_UINT) {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            out = static_cast<long double>(value);
            return true;
        }
        return false;
    };
    long double na = 0, nb = 0;
    // Integer 1 and real 1.0 are equal here. This has to come before the type comparison below,
    // which would call them different.
    if (number(a, ta, na) && number(b, tb, nb)) return na == nb;
    if (ta != tb) return false;
    if (ta == PLIST_ARRAY) {
        std::uint32_t n = plist_array_get_size(a);
        if (n != plist_array_get_size(b)) return false;
        for (std::uint32_t i = 0; i < n; ++i)
            if (!sameValue(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
        return true;
    }
    if (ta == PLIST_DICT) {
        // Equal sizes plus every key of `a` found in `b` mean the key sets are the same, so `b`
        // needs no pass of its own. Key order doesn't matter.
        if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(a, &iterator);
        bool same = true;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(a, iterator, &key, &value);
            if (key == nullptr) break;
            plist_t other = plist_dict_get_item(b, key);
            // Each key is an allocated copy and is freed before either way out of the loop;
            // `value` and `other` still belong to their dictionaries and must not be freed.
            std::free(key);
            if (other == nullptr || !sameValue(value, other)) {
                same = false;
                break;
            }
        }
        std::free(iterator);
        return same;
    }
    return plist_compare_node_value(a, b) != 0;
}

// Drops the two version keys, which may differ between releases without counting as a change. Only
// the top level is stripped; a version key in a nested dictionary still takes part in the
// comparison.
Plist loginDictionary(std::string_view bytes) {
    Plist root = parsePlist(bytes);
    if (!root) throw std::runtime_error("The login service metadata is not a property list.");
    if (plist_get_node_type(root.get()) != PLIST_DICT) throw UpdateFailure("Invalid login service metadata.");
    plist_dict_remove_item(root.get(), "CFBundleVersion");
    plist_dict_remove_item(root.get(), "CFBundleShortVersionString");
    return root;
}

void runAssessment(const std::string& bundle) {
    UpdateProcess::run(std::string(FixedPaths::spctlTool), {"--assess", "--type", "execute", bundle},
                       UpdateSignature::assessmentTimeout);
}

} // namespace

std::string UpdateSignature::requirement(const std::string& identifier, bool notarized) {
    return FanControlIdentity::requirement(identifier, notarized);
}

// Throws the same failure whether the requirement text doesn't parse or the code doesn't satisfy
// it. The returned signing information lets `package` read the property list embedded in a helper.
codesigning::SigningInformation UpdateSignature::validateCode(const std::string& path, const std::string& identifier,
                                                              bool notarized, const codesigning::TrustStore& store) {
    auto parsed = codesigning::Requirement::parse(requirement(identifier, notarized));
    if (!parsed) throw UpdateFailure(signatureFailed);
    auto validation = codesigning::validateStatic(path, *parsed, store);
    if (!validation.valid()) throw UpdateFailure(signatureFailed);
    return validation.information;
}

VerifiedUpdate UpdateSignature::package(const std::string& bundle, std::optional<std::int64_t> expectedBuild,
                                        bool requireNotarization, bool requiresUpdater,
                                        const std::optional<VerifiedUpdate>& assessed, const Checks& checks) {
    // One read of the tree: the digests and the Info.plist the identity is judged by come from it.
    const FileMap contents = UpdateTree::files(bundle);
    // Digests cover each file of the tree, so a later comparison with an assessed update notices
    // an added, missing or altered file.
    DigestMap digests;
    for (const auto& [path, content] : contents) digests.emplace_hint(digests.end(), path, UpdateTree::sha256(content));

    auto info = contents.find("Contents/Info.plist");
    if (info == contents.end())
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "read Contents/Info.plist");
    Plist root = parsePlist(info->second);
    if (!root) throw std::runtime_error("The update's Info.plist is not a property list.");
    if (plist_get_node_type(root.get()) != PLIST_DICT) throw UpdateFailure(identityInvalid);
    auto identifier = stringEntry(root.get(), "CFBundleIdentifier");
    auto executable = stringEntry(root.get(), "CFBundleExecutable");
    auto buildText = stringEntry(root.get(), "CFBundleVersion");
    auto version = stringEntry(root.get(), "CFBundleShortVersionString");
    auto build = buildText ? update::parseInteger(*buildText) : std::nullopt;
    // A missing identifier or executable compares unequal and is refused like a wrong one.
    // `!build` must stay ahead of `*build`, since a missing or non-numeric version leaves nothing
    // to dereference.
    if (identifier != FanControlIdentity::app || executable != "Kaltro" || !version || !build || *build < minimumBuild ||
        (expectedBuild && *build != *expectedBuild))
        throw UpdateFailure(identityInvalid);

    const std::string app(FanControlIdentity::app);
    // Only the app bundle itself is held to the notarized requirement; the nested programs below
    // are checked with `notarized` false.
    validateCode(bundle, app, requireNotarization, checks.store);

    const std::string helpers[][2] = {
        {"Contents/MacOS/OstrelFanHelper", std::string(FanControlIdentity::helper)},
        {"Contents/Library/LaunchServices/" + std::string(FanControlIdentity::legacyHelper),
         std::string(FanControlIdentity::legacyHelper)},
    };
    for (const auto& helper : helpers) {
        auto information = validateCode(bundle + "/" + helper[0], helper[1], false, checks.store);
        // The build is read from the signing information of the code just validated, not from a
        // separate file in the bundle.
        Plist embedded = parsePlist(information.infoPlist);
        std::optional<std::string> helperBuild;
        if (embedded && plist_get_node_type(embedded.get()) == PLIST_DICT)
            helperBuild = stringEntry(embedded.get(), "CFBundleVersion");
        // Compared as text, not as numbers: a helper saying "042" is refused in an app saying
        // "42". A helper without a readable version holds nothing, while `buildText` is known to
        // be set here, so it is refused too.
        if (helperBuild != buildText) throw UpdateFailure(helperVersionMismatch);
    }

    validateCode(bundle + "/Contents/Library/LoginItems/OstrelLogin.app", std::string(loginIdentifier), false,
                 checks.store);
    if (requiresUpdater) validateCode(bundle + "/Contents/MacOS/OstrelUpdater", app, false, checks.store);

    if (requireNotarization) {
        // An earlier assessment takes precedence, then the caller's own check, then the system's
        // spctl tool. Each is expected to throw on refusal, because no result is looked at.
        if (assessed) {
            requireMatchingAssessment(*assessed, digests, *build, *version);
        } else if (checks.assess) {
            checks.assess(bundle);
        } else {
            runAssessment(bundle);
        }
    }
    // `requireNotarization` doubles as the approval flag: when it is true, this point is reached
    // only after one of the three assessment branches has returned. A package verified without it
    // can't later serve as `assessed`.
    return VerifiedUpdate{*build, *version, std::move(digests), requireNotarization};
}

void UpdateSignature::requireMatchingAssessment(const VerifiedUpdate& assessed, const DigestMap& files,
                                                std::int64_t build, const std::string& version) {
    // The approval flag is tested as well as the contents, so a record made without an assessment
    // is refused even if its files, build and version all agree.
    if (!assessed.gatekeeperApproved || assessed.files != files || assessed.build != build || assessed.version != version)
        throw UpdateFailure(assessmentMismatch);
}

// Either input being malformed throws instead of returning false, so false means two readable
// dictionaries that differ.
bool UpdateCompatibility::loginRegistrationUnchanged(std::string_view installed, std::string_view update) {
    Plist first = loginDictionary(installed);
    Plist second = loginDictionary(update);
    return sameValue(first.get(), second.get());
}

} // namespace ostrel
