#pragma once

#include <string>

#include "OstrelUpdateCore/UpdatePackage.hpp"

namespace ostrel {

// Admits exactly one transition: from the published build 85, byte for byte, to the published
// build 86. The tables are fixed in the program. Stateless apart from them; any thread.
struct Original85Migration {
    Original85Migration() = delete;

    static constexpr const char* refused =
        "This assistant accepts only the exact original85 and published86. Current app is retained.";
    static constexpr int oldBuild = 85;
    static constexpr int newBuild = 86;

    static const DigestMap& oldFiles();
    static const DigestMap& newFiles();

    static void validate(std::int64_t oldBuild, std::int64_t newBuild, const DigestMap& old, const DigestMap& update);

    // Verifies both bundles as notarized packages with their updaters, then `validate`.
    static void preflight(const std::string& installed, const std::string& source,
                          const UpdateSignature::Checks& checks = UpdateSignature::Checks());
};

} // namespace ostrel
