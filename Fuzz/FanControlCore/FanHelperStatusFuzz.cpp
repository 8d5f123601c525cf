// Status replies are read by the application, the update core and the updater: decoding must only
// throw its decoding error, and a decoded document must come back unchanged through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "FanControlCore/FanHelperStatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    std::optional<FanHelperStatus> status;
    try {
        status = FanHelperStatus::decode(std::span(data, size));
    } catch (const json::JsonDecodeError&) {
        return 0;
    }
    std::string bytes;
    try {
        bytes = status->encode();
    } catch (const json::JsonEncodeError&) {
        return 0; // a number too large for a double reads as infinite and cannot be written back
    }
    if (FanHelperStatus::decode(bytes) != *status) {
        std::fprintf(stderr, "status changed through encode and decode\n");
        std::abort();
    }
    // The derived values never fail.
    (void)status->externallyControlled();
    for (const auto& fan : status->fans) (void)fan.valid();
    if (status->thermalObservation) (void)status->thermalObservation->diagnosticText();
    return 0;
}
