// A stage's "journal.json": any bytes through the readers the rollback and the recovery of an
// abandoned stage apply. They answer or refuse with a sentence, never fail otherwise, and never hand
// on a path that could leave the installed folder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdater/Rollback.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace {

// A "." or ".." component, or an empty one: a path that could name the folder itself or leave it.
// Dots inside a name ("a..b") are an ordinary name.
bool leavesItsFolder(const std::string& path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    json::Json journal;
    try {
        journal = json::parse(std::span<const std::uint8_t>(data, size));
    } catch (const json::JsonDecodeError&) {
        return 0;
    }
    update::boolean(journal, "hotMax");
    update::boolean(journal, "nativeSystemOnly");
    update::integer(journal, "targetInode");
    update::integer(journal, "user");
    update::integer(journal, "oldBuild");
    update::capabilityOf(journal.is_object() && journal.contains("cooling") ? journal["cooling"] : json::Json());
    try {
        for (const auto& path : Rollback::recoveryPaths(journal))
            if (!UpdateTree::safeRelative(path) || leavesItsFolder(path)) __builtin_trap();
    } catch (const UpdateFailure&) {
    }
    return 0;
}
