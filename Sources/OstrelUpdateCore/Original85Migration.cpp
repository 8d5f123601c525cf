/*
 * Admits one fixed upgrade step: each bundle must first pass the package check for its own build
 * number, and only then are builds and file digests compared with the built-in tables.
 */
#include "OstrelUpdateCore/Original85Migration.hpp"

namespace ostrel {

void Original85Migration::validate(std::int64_t installedBuild, std::int64_t updateBuild, const DigestMap& old,
                                   const DigestMap& update) {
    // Whole maps are compared, so a single differing entry refuses the update just as a wrong
    // build does.
    if (installedBuild != oldBuild || updateBuild != newBuild || old != oldFiles() || update != newFiles())
        throw UpdateFailure(refused);
}

void Original85Migration::preflight(const std::string& installed, const std::string& source,
                                    const UpdateSignature::Checks& checks) {
    auto old = UpdateSignature::package(installed, oldBuild, true, true, std::nullopt, checks);
    auto update = UpdateSignature::package(source, newBuild, true, true, std::nullopt, checks);
    validate(old.build, update.build, old.files, update.files);
}

} // namespace ostrel
