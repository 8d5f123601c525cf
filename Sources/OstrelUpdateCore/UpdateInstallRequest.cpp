/*
 * Turns the updater's argument vector into an install request, accepting two forms told apart by
 * their length and option. Numbers are range-checked before they are narrowed, and the source is
 * made absolute last, once it is known not to be empty.
 */
#include "OstrelUpdateCore/UpdateInstallRequest.hpp"

#include <limits>

#include "OstrelUpdateCore/UpdateSupport.hpp"

namespace ostrel {

namespace {

std::optional<std::int32_t> guiPIDOf(const std::string& text) {
    auto value = update::parseInteger(text);
    // The check comes before the cast, since 4294967296 would otherwise narrow to 0; 0 itself is
    // accepted.
    if (!value || *value < 0 || *value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

// 0 (root) and 4294967295 (no user) are never the user of a session.
std::optional<std::uint32_t> userOf(const std::string& text) {
    auto value = update::parseInteger(text);
    if (!value || *value < 1 || *value > 4'294'967'294LL) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The source as an absolute path; a relative one is taken from the current folder.
std::string sourceOf(const std::string& text) {
    // front needs a non-empty text, which both branches of parse check first.
    if (text.front() == '/') return text;
    std::string folder = update::standardizedPath(".");
    // In the root folder the plain join would give "//Ostrel.app".
    return folder == "/" ? "/" + text : folder + "/" + text;
}

} // namespace

std::optional<UpdateInstallRequest> UpdateInstallRequest::parse(const std::vector<std::string>& arguments,
                                                                bool allowHotMax, bool allowOriginal85Migration) {
    if (arguments.size() == 6) {
        auto build = update::parseInteger(arguments[3]);
        auto guiPID = guiPIDOf(arguments[4]);
        auto user = userOf(arguments[5]);
        if (!build || *build < 76 || !guiPID || !user || arguments[2].empty()) return std::nullopt;
        const std::string& option = arguments[1];
        bool hotMax = option == "--install-hot-max";
        // The hot-max option counts only when the caller allows it; otherwise it is refused like
        // an unknown option.
        if (option != "--install" && !(hotMax && allowHotMax)) return std::nullopt;
        return UpdateInstallRequest{sourceOf(arguments[2]), *build, *guiPID, *user, hotMax, false};
    }
    if (arguments.size() == 5 && arguments[1] == "--migrate-original85" && allowOriginal85Migration) {
        auto guiPID = guiPIDOf(arguments[3]);
        auto user = userOf(arguments[4]);
        if (arguments[2].empty() || !guiPID || !user) return std::nullopt;
        // This form carries no build argument, so the build is fixed at 86.
        return UpdateInstallRequest{sourceOf(arguments[2]), 86, *guiPID, *user, false, true};
    }
    return std::nullopt;
}

} // namespace ostrel
