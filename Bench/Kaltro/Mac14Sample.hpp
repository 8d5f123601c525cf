/*
 * Builds a repeatable telemetry snapshot from the catalog's CPU keys and fixed lists of other
 * keys, with readings that depend only on the offset, so callers can make samples that differ or
 * repeat at will.
 */
#pragma once

// A "Mac14,5"-sized sample for the application's benchmarks: its CPU, GPU and fixed rows, the
// storage temperature and two fans, every temperature raised by `offset`.

#include "FanCore/IndependentProviders.hpp"
#include "FanCore/SensorCatalog.hpp"
#include "FanCore/Telemetry.hpp"

#include <string>

namespace ostrel::bench {

inline TelemetrySnapshot sample(Date at, double offset) {
    TelemetrySnapshot snapshot;
    snapshot.sampledAt = at;
    snapshot.model = "Mac14,5";
    const auto add = [&](const std::string& key, SensorGroup group, double celsius) {
        SensorReading reading;
        reading.key = key;
        reading.name = key;
        reading.group = group;
        reading.celsius = celsius + offset;
        reading.quality = ReadingQuality::valid;
        reading.mapping = "smc";
        reading.sampledAt = at;
        snapshot.sensors.push_back(reading);
    };
    const CPUKeyLists keys = SensorCatalog::cpuKeys(snapshot.model);
    // A running value: it climbs 0.7 per efficiency key and 0.9 per performance key, then falls
    // 1.3 per GPU key from the last CPU reading. The first efficiency key therefore reads 48.7
    // plus the offset.
    double celsius = 48;
    for (const auto& key : keys.efficiency) add(key, SensorGroup::cpu, celsius += 0.7);
    for (const auto& key : keys.performance) add(key, SensorGroup::cpu, celsius += 0.9);
    for (const char* key : {"Tg0f", "Tg0j", "Tg1h", "Tg1l"}) add(key, SensorGroup::gpu, celsius -= 1.3);
    for (const char* key : {"TB0T", "TB1T", "TB2T", "TaLP", "TaRF", "Ts0P", "Ts1P", "TW0P", "TH0a", "TH0x"})
        add(key, SensorGroup::other, 35);
    // Stays last: the panel and content benchmarks copy the final sensor as a template for extra
    // rows, and its quality, mapping and time carry over to them.
    add(StorageTemperature::key, SensorGroup::storage, 41);
    for (int id : {0, 1}) {
        FanReading fan;
        fan.id = id;
        fan.name = "Fan " + std::to_string(id);
        // The speed follows the offset too, ten per degree, so an offset of 5 gives 1850.
        fan.actualRPM = 1800 + 10 * offset;
        fan.minimumRPM = 1200;
        fan.maximumRPM = 5779;
        fan.modeRaw = 0;
        snapshot.fans.push_back(fan);
    }
    return snapshot;
}

} // namespace ostrel::bench
