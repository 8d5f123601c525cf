#pragma once

// The readings export: one JSON document with the latest sample, the retained history and the
// per-sensor peaks, stamped with the export time and whether the readings were current. Nothing
// in the system reads the file back. Plain values and stateless functions: the record is built
// on the main queue and encoded and written on "Ostrel.Export".

#include "FanCore/Telemetry.hpp"
#include "FanCore/TelemetryHistory.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ostrel {

struct Export {
    Date exportedAt{};
    bool monitoring = false;
    bool measurementsAreFresh = false;
    TelemetrySnapshot latest;
    std::vector<HistoryPoint> history;
    std::map<std::string, double> peaks;

    // Pretty-printed, every object's keys in ascending order, dates as ISO 8601 in UTC to whole
    // seconds. Throws json::JsonEncodeError for a number that is not finite.
    std::string encoded() const;

    // "Ostrel-" + the ISO 8601 time with every ":" replaced by "-" + ".json".
    static std::string fileName(Date at);
};

// Replaces `destination` whole or not at all: an exclusive temporary sibling, synced, renamed
// over it, then the folder synced. Throws on any failure and leaves no temporary file behind.
void writeExport(const std::string& data, const std::filesystem::path& destination);

} // namespace ostrel
