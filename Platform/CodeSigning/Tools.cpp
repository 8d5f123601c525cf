/*
 * Turns the arguments of the two command lines into calls that validate, sign, notarize or assess
 * code, and their outcomes into exit statuses. Both tools first run the same strict parser, which
 * knows only the options it is handed, and then check that the options fit together. Messages go
 * to the given stream, and success prints nothing. Signing errors travel as exceptions up to
 * codesignTool(), which reports them with status 1.
 */
#include "Platform/CodeSigning/Tools.hpp"

#include "Platform/CodeSigning/Signing.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace ostrel::codesigning {

namespace {

constexpr int usageStatus = 2;

// Options of the form "--name value" or "--flag", then exactly one operand.
struct CommandLine {
    // Keyed by the option as typed, dashes included, such as "--team".
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::string operand;
};

std::optional<CommandLine> parse(const std::vector<std::string>& arguments, const std::set<std::string>& valueOptions,
                                 const std::set<std::string>& flagOptions) {
    CommandLine line;
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (valueOptions.count(argument)) {
            // A value option at the very end has no value, and a second one would leave open which
            // counts; both refuse the whole line. Repeated flags are harmless.
            if (i + 1 >= arguments.size() || line.values.count(argument)) return std::nullopt;
            // Takes the next argument whatever it looks like, even with a leading "-", and the
            // increment keeps it from being read again as an option or operand.
            line.values[argument] = arguments[++i];
        } else if (flagOptions.count(argument)) {
            line.flags.insert(argument);
        } else if (!argument.empty() && argument[0] == '-') {
            return std::nullopt;
        } else {
            operands.push_back(argument);
        }
    }
    // Operands may stand anywhere between the options, but there must be exactly one: {"--verify",
    // "-R", "=x", "App"} leaves just "App".
    if (operands.size() != 1) return std::nullopt;
    line.operand = operands.front();
    return line;
}

int usage(std::ostream& errors, const char* text) {
    errors << "usage: " << text << '\n';
    return usageStatus;
}

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw SigningError("cannot read " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int verify(const CommandLine& line, const TrustStore& store, std::ostream& errors) {
    auto text = line.values.find("-R");
    // The "=" marks requirement text given in place; it is cut off before parsing, so "=x" is
    // parsed as "x".
    if (text == line.values.end() || text->second.empty() || text->second[0] != '=')
        return usage(errors, "codesign --verify [--strict] [--all-architectures] -R '=REQUIREMENT' PATH");
    auto requirement = Requirement::parse(std::string_view(text->second).substr(1));
    if (!requirement) {
        errors << "codesign: " << describe(SigningStatus::invalidRequirement) << '\n';
        return usageStatus;
    }
    Validation result = validateStatic(line.operand, *requirement, store);
    if (result.valid()) return 0;
    errors << line.operand << ": " << describe(result.status) << '\n';
    // Status 3 is kept for a requirement that is not met, so callers can tell it from the other
    // failures, which give 1.
    return result.status == SigningStatus::requirementNotMet ? 3 : 1;
}

int signCommand(const CommandLine& line, std::ostream& errors) {
    if (!line.values.count("--identifier") || !line.values.count("--team"))
        return usage(errors, "codesign --sign KEY.pem --identifier ID --team TEAM [--info-plist FILE] PATH");
    // codesignTool() comes here only when "--sign" is present, so at() finds it. A key that fails
    // to load throws before the target is touched.
    SigningKey key = SigningKey::load(line.values.at("--sign"));
    std::error_code error;
    if (std::filesystem::is_directory(line.operand, error)) {
        // Refused rather than ignored, since signBundle() reads the dictionary from the bundle
        // itself.
        if (line.values.count("--info-plist")) return usage(errors, "a bundle embeds its own Contents/Info.plist");
        signBundle(line.operand, line.values.at("--identifier"), line.values.at("--team"), key);
    } else {
        auto info = line.values.find("--info-plist");
        signProgram(line.operand, line.values.at("--identifier"), line.values.at("--team"),
                    info == line.values.end() ? std::string() : readText(info->second), key);
    }
    return 0;
}

} // namespace

int codesignTool(const std::vector<std::string>& arguments, const TrustStore& store, std::ostream& errors) {
    auto line = parse(arguments, {"-R", "--sign", "--identifier", "--team", "--info-plist", "--notarize"},
                      {"--verify", "--strict", "--all-architectures"});
    if (!line) return usage(errors, "codesign --verify | --sign | --notarize ... PATH");
    try {
        bool verifying = line->flags.count("--verify") != 0;
        // Each term is 0 or 1, so the sum counts the modes asked for: "--verify" with "--sign"
        // gives 2 and no mode gives 0, both usage errors.
        int modes = int(verifying) + int(line->values.count("--sign")) + int(line->values.count("--notarize"));
        if (modes != 1) return usage(errors, "codesign: give one of --verify, --sign, --notarize");
        if (verifying) return verify(*line, store, errors);
        if (line->values.count("--sign")) return signCommand(*line, errors);
        notarize(line->operand, SigningKey::load(line->values.at("--notarize")));
        return 0;
    } catch (const std::exception& failure) {
        // Also catches what the standard library throws, for instance while a bundle's folders are
        // walked.
        errors << "codesign: " << failure.what() << '\n';
        return 1;
    }
}

int assessTool(const std::vector<std::string>& arguments, const TrustStore& store, std::ostream& errors) {
    auto line = parse(arguments, {"--type"}, {"--assess"});
    // The order matters: `line` is tested before it is used, and count() comes before at(), which
    // would throw for a missing "--type".
    if (!line || !line->flags.count("--assess") || !line->values.count("--type") ||
        line->values.at("--type") != "execute")
        return usage(errors, "spctl --assess --type execute BUNDLE");
    SigningStatus status = assess(line->operand, store);
    if (status == SigningStatus::valid) return 0;
    errors << line->operand << ": rejected (" << describe(status) << ")\n";
    // Any status but valid ends here, so the reason for a rejection shows only in the message.
    return 3;
}

} // namespace ostrel::codesigning
