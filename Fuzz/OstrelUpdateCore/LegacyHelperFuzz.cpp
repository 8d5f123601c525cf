// The legacy helper's journal ("legacy-helper.json") and the launchd property list it must match:
// any bytes through the journal decoder and the registration check. They must refuse with their
// own errors, never fail otherwise, and a journal that decodes must survive its own encoding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "OstrelUpdateCore/UpdateLegacyHelper.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        auto manifest = UpdateLegacyHelper::Manifest::decode(bytes);
        if (UpdateLegacyHelper::Manifest::decode(json::dump(manifest.toJson())) != manifest) __builtin_trap();
    } catch (const json::JsonDecodeError&) {
    }

    static const UpdateLegacyHelper helper(UpdateLegacyHelper::Paths::system(), 0, 0, [](auto&, auto) {});
    try {
        helper.validatePlist(bytes);
    } catch (const UpdateFailure&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
