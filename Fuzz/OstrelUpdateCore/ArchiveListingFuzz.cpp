// A zipinfo listing: any text through the archive gate. It must accept or refuse with a sentence,
// and what it accepts must keep the archive rules.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "OstrelUpdateCore/UpdatePackage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    try {
        auto names = UpdateArchive::paths(std::string_view(reinterpret_cast<const char*>(data), size));
        std::set<std::string> seen;
        for (const auto& name : names) {
            if (!UpdateTree::safeRelative(name) || !seen.insert(name).second) __builtin_trap();
            if (name != "Ostrel.app" && name.rfind("Ostrel.app/", 0) != 0) __builtin_trap();
        }
        if (names.size() > UpdateTree::maximumItems || !seen.count("Ostrel.app/Contents/MacOS/Kaltro")) __builtin_trap();
    } catch (const UpdateFailure&) {
    }
    return 0;
}
