/*
 * Decides from arguments and environment whether a start is diagnostic, and reads both for the
 * running process. The test takes its input as parameters, so it can run on values that don't come
 * from the process.
 */
#include "Kaltro/Core/OstrelStartupContext.hpp"

#include <fstream>
#include <iterator>

extern char** environ;

namespace ostrel {

bool OstrelStartupContext::isDiagnostic(const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment) {
    if (auto it = environment.find("XCODE_RUNNING_FOR_PREVIEWS"); it != environment.end() && it->second == "1")
        return true;
    // A bare "--" counts too, while "-v" does not.
    for (const std::string& argument : arguments)
        if (argument.starts_with("--")) return true;
    return false;
}

std::vector<std::string> OstrelStartupContext::processArguments() {
    // The kernel's copy: the same whoever parsed or reordered argv in main.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    // For "app\0--x\0" the ends are found at 3 and 7, then start reaches the size, 8, so the final
    // NUL adds no empty argument.
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

std::map<std::string, std::string> OstrelStartupContext::processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        // Splits at the first "=", so "A=b=c" gives "A" and "b=c"; emplace keeps the first of
        // duplicate names.
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

} // namespace ostrel
