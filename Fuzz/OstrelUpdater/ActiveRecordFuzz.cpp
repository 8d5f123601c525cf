// The update root's "active.json": any bytes through the reader an install applies before it judges
// the stage named. It names a stage only when the record holds one string under "stage".
#include <cstddef>
#include <cstdint>
#include <span>

#include "OstrelUpdater/UpdaterState.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    json::Json active;
    try {
        active = json::parse(std::span<const std::uint8_t>(data, size));
    } catch (const json::JsonDecodeError&) {
        return 0;
    }
    auto stage = UpdaterState::activeStage(active);
    if (stage && (!active.is_object() || active["stage"] != *stage)) __builtin_trap();
    return 0;
}
