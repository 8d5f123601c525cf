// A telemetry snapshot in either of its JSON forms, as a readings export or a saved sample is read
// back. The first byte picks the form. A snapshot that decodes must reach a fixed point after one
// pass through the encoder (the text form keeps whole seconds), and its derived values never fail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "FanCore/Telemetry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    if (size < 1) return 0;
    const DateForm form = data[0] & 1 ? DateForm::iso8601 : DateForm::referenceSeconds;
    std::optional<TelemetrySnapshot> snapshot;
    try {
        snapshot = TelemetrySnapshot::fromJson(json::parse(std::span<const std::uint8_t>(data + 1, size - 1)), form);
    } catch (const json::JsonDecodeError&) {
        return 0;
    }
    auto pass = [form](const TelemetrySnapshot& value) {
        return TelemetrySnapshot::fromJson(json::parse(json::dump(value.toJson(form))), form);
    };
    try {
        const TelemetrySnapshot once = pass(*snapshot);
        if (!(pass(once) == once)) {
            std::fprintf(stderr, "snapshot changed through a second encode and decode\n");
            std::abort();
        }
    } catch (const json::JsonEncodeError&) {
        // A number too large for a double reads as infinite and cannot be written back.
    }
    for (auto group : {SensorGroup::cpu, SensorGroup::gpu, SensorGroup::battery, SensorGroup::storage})
        (void)snapshot->hottest(group);
    (void)snapshot->validSensorCount();
    for (const auto& sensor : snapshot->sensors) (void)sensor.displayCelsius(snapshot->sampledAt);
    for (const auto& fan : snapshot->fans) {
        (void)fan.speedFraction();
        (void)fan.modeTitle();
    }
    return 0;
}
