// A guardian heartbeat ("guard.json") and a journal's cooling record: any bytes through the tests
// the daemon and the updater apply. They must answer, never fail otherwise.
#include <cstddef>
#include <cstdint>
#include <span>

#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    json::Json heartbeat;
    try {
        heartbeat = json::parse(std::span<const std::uint8_t>(data, size));
    } catch (const json::JsonDecodeError&) {
        return 0;
    }
    const double now = 1'800'000'000.0;
    bool maximum = UpdateHeartbeat::maximum(heartbeat, now);
    UpdateHeartbeat::isProtected(heartbeat, now);
    UpdateHeartbeat::observing(heartbeat, now);
    try {
        UpdateCoolingCapability capability(heartbeat);
        if (maximum && capability.passive()) __builtin_trap();
        if (UpdateCoolingCapability(capability.record()) != capability) __builtin_trap();
        UpdateRecovery::requireNativeReadback(capability, heartbeat, now);
    } catch (const UpdateFailure&) {
        if (maximum) {
            // A heartbeat at Max always yields its capability.
            try {
                UpdateCoolingCapability again(heartbeat);
            } catch (const UpdateFailure&) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
