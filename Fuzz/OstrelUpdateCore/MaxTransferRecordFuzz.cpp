// The Max transfer record as the daemon reads it: any bytes, parsed and checked field by field.
#include <cstddef>
#include <cstdint>
#include <span>

#include "OstrelUpdateCore/UpdateMaximumTransfer.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    try {
        auto record = json::parse(std::span<const std::uint8_t>(data, size));
        auto metadata = UpdateMaximumTransfer::metadata(record, "87", 1'800'000'000.0);
        if (metadata.guardianPID <= 1 || metadata.stage.empty()) __builtin_trap();
    } catch (const json::JsonDecodeError&) {
    } catch (const UpdateFailure&) {
    }
    return 0;
}
