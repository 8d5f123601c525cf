/*
 * Builds the code-signing requirement texts for the app and the helpers, and finds the application
 * bundle around a login item. The three shared texts all come from requirement(), so they differ
 * only in the identifier. The path search works on the path's text alone and never touches the
 * disk.
 */
#include "FanControlCore/FanControlIdentity.hpp"

namespace ostrel {

std::string FanControlIdentity::requirement(std::string_view identifier, bool notarized) {
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += team;
    text += "\" and identifier \"";
    text += identifier;
    text += '"';
    if (notarized) text += " and notarized";
    return text;
}

const std::string& FanControlIdentity::clientRequirement() {
    static const std::string text = requirement(app);
    return text;
}

const std::string& FanControlIdentity::helperRequirement() {
    static const std::string text = requirement(helper);
    return text;
}

const std::string& FanControlIdentity::legacyHelperRequirement() {
    static const std::string text = requirement(legacyHelper);
    return text;
}

std::optional<std::filesystem::path> LegacyLoginPath::mainApp(const std::filesystem::path& loginItem) {
    static constexpr std::array<std::string_view, 4> tail{"Contents", "Library", "LoginItems", "OstrelLogin.app"};

    std::filesystem::path standardized = loginItem.lexically_normal();
    // A trailing separator leaves an empty last element; a standardized bundle URL has none.
    if (!standardized.has_filename() && standardized.has_relative_path()) standardized = standardized.parent_path();

    std::vector<std::filesystem::path> components(standardized.begin(), standardized.end());
    // One element more than the tail is needed, so that a bundle is left in front of it.
    if (components.size() < tail.size() + 1) return std::nullopt;
    auto last = components.end() - static_cast<std::ptrdiff_t>(tail.size());
    for (std::string_view expected : tail) {
        if (last->native() != expected) return std::nullopt;
        ++last;
    }

    // Going up one level per tail element turns
    // /Applications/A.app/Contents/Library/LoginItems/OstrelLogin.app into /Applications/A.app.
    std::filesystem::path app = standardized;
    for (std::size_t i = 0; i < tail.size(); ++i) app = app.parent_path();
    if (app.extension() != ".app") return std::nullopt;
    return app;
}

} // namespace ostrel
