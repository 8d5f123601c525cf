#pragma once

// Small builders shared by the telemetry tests.

#include <string>

#include "FanCore/Telemetry.hpp"

namespace ostrel::testing {

// A fixed, whole-second instant so dates survive both JSON forms unchanged.
inline Date baseDate() { return Date(std::chrono::seconds(1'800'000'000)); }
inline Date at(double seconds) { return addingSeconds(baseDate(), seconds); }

inline SensorReading reading(std::string key, SensorGroup group, std::optional<double> celsius,
                             ReadingQuality quality = ReadingQuality::valid, std::string name = "") {
    SensorReading r;
    r.key = std::move(key);
    r.name = name.empty() ? r.key + " name" : std::move(name);
    r.group = group;
    r.celsius = celsius;
    r.quality = quality;
    r.mapping = "note";
    r.sampledAt = baseDate();
    return r;
}

} // namespace ostrel::testing
