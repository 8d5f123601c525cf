/*
 * Turns the store's readings into a JSON file without blocking the main queue on encoding or disk
 * work. The store asks for a destination, copies its state into a record on the main queue, and a
 * worker queue encodes and writes that copy. The outcome returns to the main queue, where the busy
 * flag is cleared and a failure is shown.
 */
#include "Kaltro/Core/ReadingsExport.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Platform/Foundation/AtomicFile.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel {

std::string Export::encoded() const {
    json::Json document = json::Json::object();
    document["exportedAt"] = json::encodeDate(exportedAt, DateForm::iso8601);
    json::put(document, "monitoring", monitoring);
    json::put(document, "measurementsAreFresh", measurementsAreFresh);
    document["latest"] = latest.toJson(DateForm::iso8601);
    json::Json points = json::Json::array();
    for (const HistoryPoint& point : history) points.push_back(point.toJson(DateForm::iso8601));
    document["history"] = std::move(points);
    json::put(document, "peaks", peaks);
    // The document's objects keep their keys sorted; pretty with two spaces.
    try {
        return document.dump(2);
    } catch (const json::Json::exception& error) {
        throw json::JsonEncodeError(error.what());
    }
}

std::string Export::fileName(Date at) {
    std::string stamp = json::encodeDate(at, DateForm::iso8601).get<std::string>();
    // The time part 12:30:05 becomes 12-30-05.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "Ostrel-" + stamp + ".json";
}

void writeExport(const std::string& data, const std::filesystem::path& destination) {
    if (!platform::writeAtomically(destination, data))
        throw std::runtime_error("could not write the readings to " + destination.string());
}

// MARK: The store's export

void MonitorStore::exportReadings() {
    // One export at a time: the flag stays set while the panel is open and the file is written.
    // Each way out must clear it, or later requests would be ignored: no panel, a cancelled panel,
    // and the end of the write.
    if (exporting_) return;
    exporting_ = true;
    const std::string name = Export::fileName(now());
    if (!env_.presentSavePanel) {
        exporting_ = false;
        return;
    }
    // The panel may answer after the store is gone, so the callback holds a weak handle and does
    // nothing once it has expired.
    env_.presentSavePanel(name, [weak = std::weak_ptr<MonitorStore*>(self_)](std::optional<std::filesystem::path> url) {
        auto self = weak.lock();
        if (!self) return;
        MonitorStore& store = **self;
        if (url) {
            store.saveExport(*url);
        } else {
            store.exporting_ = false;
        }
    });
}

void MonitorStore::saveExport(const std::filesystem::path& destination) {
    Export record;
    record.exportedAt = now();
    record.monitoring = monitoring_;
    record.measurementsAreFresh = isFresh(now());
    record.latest = snapshot_;
    // Copied, so the worker does not read the live history while new samples arrive.
    record.history.assign(history_.points().begin(), history_.points().end());
    record.peaks = peaks_;

    std::weak_ptr<MonitorStore*> weak = self_;
    // showError is captured by value, so a failed write is still reported when the store no longer
    // exists.
    exportQueue_->async([record = std::move(record), destination, weak, showError = env_.showError] {
        std::exception_ptr failure;
        try {
            writeExport(record.encoded(), destination);
        } catch (...) {
            // Carried as a pointer because an exception cannot cross from this queue to the main
            // one by itself.
            failure = std::current_exception();
        }
        dispatch::Queue::main().async([weak, failure, showError] {
            auto self = weak.lock();
            // Cleared before the failure check, so a failed export can be tried again.
            if (self) (**self).exporting_ = false;
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                OstrelCopy::record(error);
            } catch (...) {
            }
            if (showError) showError(std::string(exportFailureTitle), std::string(exportFailureMessage));
        });
    });
}

} // namespace ostrel
