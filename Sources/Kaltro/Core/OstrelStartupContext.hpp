#pragma once

// Whether this start of the application is a diagnostic one: a preview host or any command-line
// switch. The store then neither writes a migrated settings document back nor applies the stored
// start-up fan preset. Pure; any thread.

#include <map>
#include <string>
#include <vector>

namespace ostrel {

struct OstrelStartupContext {
    OstrelStartupContext() = delete;

    static bool isDiagnostic(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment);

    // The arguments and the environment of this process.
    static std::vector<std::string> processArguments();
    static std::map<std::string, std::string> processEnvironment();
};

} // namespace ostrel
