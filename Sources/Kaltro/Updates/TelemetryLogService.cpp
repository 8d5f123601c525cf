/*
 * Thins out telemetry snapshots and appends them as CSV rows to a log directory without blocking
 * the caller. accept filters and formats on the calling thread, queue_ does the file work, and
 * finishWrite publishes the outcome on the main queue. The bookkeeping fields have no lock, so the
 * other methods belong on the main thread too.
 */
#include "Kaltro/Updates/TelemetryLogService.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Updates/TelemetryCSV.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel {

namespace {

std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/logs/a.csv" gives "/logs", "/a.csv" gives "/", and a path without a slash gives an empty
// string.
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

TelemetryLogService::TelemetryLogService(const Clock& clock, PanelPresenter panel)
    : clock_(clock), panel_(std::move(panel)), status_(localized(offText)),
      writer_(std::make_shared<CSVWriter>(clock)), self_(std::make_shared<TelemetryLogService*>(this)),
      queue_("Ostrel.CSV", dispatch::QualityOfService::utility) {}

// Expires the weak pointers held by callbacks, so a result that reaches the main queue later finds
// no service to call.
TelemetryLogService::~TelemetryLogService() { self_.reset(); }

void TelemetryLogService::accept(const TelemetrySnapshot& snapshot, const OstrelSettings& settings, bool fresh) {
    if (!fresh || !settings.logEnabled) return;
    // One write at a time: a snapshot that arrives meanwhile is dropped, not queued.
    if (writing_) return;
    if (!settings.logDirectory) return;
    const double now = clock_.uptime();
    // Intervals under one second count as one. After a write at 100.0 with an interval of 0.2, a
    // snapshot at 100.6 is skipped and one at 101.0 is taken.
    if (lastWrite_ && now - *lastWrite_ < std::max(settings.logInterval, 1.0)) return;
    // Set before the rows are built, so a snapshot that yields no rows also uses up the interval.
    lastWrite_ = now;

    std::string rows = TelemetryCSV::rows(snapshot, settings);
    if (rows.empty()) return;

    writing_ = true;
    const std::int64_t noted = generation_;
    std::weak_ptr<TelemetryLogService*> weak = self_;
    // The task captures copies and the shared writer, never the service itself, which may be gone
    // before the write ends.
    queue_.async([weak, noted, writer = writer_, rows = std::move(rows), directory = *settings.logDirectory] {
        std::optional<std::string> file;
        std::exception_ptr error;
        try {
            file = writer->append(rows, directory);
        } catch (...) {
            error = std::current_exception();
        }
        dispatch::Queue::main().async([weak, noted, file = std::move(file), error] {
            if (auto self = weak.lock()) (*self)->finishWrite(noted, file, error);
        });
    });
}

void TelemetryLogService::finishWrite(std::int64_t noted, std::optional<std::string> file, std::exception_ptr error) {
    // Cleared before the generation check; otherwise an outdated result would block all later
    // writes.
    writing_ = false;
    // A write begun under generation 4 that ends under 5 must not overwrite the status of the new
    // configuration.
    if (noted != generation_) return;
    if (!error) {
        observers_.publish(fileURL_, file);
        observers_.publish(status_, L(recordingFormat, lastComponent(file.value_or(""))));
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        observers_.publish(status_, OstrelCopy::logError(failure));
    } catch (...) {
        observers_.publish(status_, OstrelCopy::logError(std::runtime_error("unknown failure")));
    }
}

void TelemetryLogService::configurationChanged(const OstrelSettings& settings) {
    ++generation_;
    // Lets the next fresh snapshot be written without waiting out the old interval.
    lastWrite_.reset();
    // Forgets the current file when it does not lie directly in the chosen directory.
    if (fileURL_ && (!settings.logDirectory || parentOf(*fileURL_) != update::standardizedPath(*settings.logDirectory)))
        observers_.publish(fileURL_, std::optional<std::string>());
    observers_.publish(status_, localized(settings.logEnabled ? waitingText : offText));
}

void TelemetryLogService::chooseDirectory(SettingsStore& settings) {
    if (choosing_) return;
    if (!panel_) return; // no interface to ask with
    choosing_ = true;
    OpenPanel panel;
    panel.canChooseFiles = false;
    panel.canChooseDirectories = true;
    panel.canCreateDirectories = true;
    panel.prompt = localized(choosePrompt);
    panel.message = localized(chooseMessage);
    std::weak_ptr<TelemetryLogService*> weak = self_;
    // The settings are captured by reference and must therefore outlive the open panel.
    panel_(panel, [weak, &settings](int response, std::optional<std::string> path) {
        auto self = weak.lock();
        if (!self) return;
        TelemetryLogService& service = **self;
        // Cleared for every answer, so a dismissed panel can be opened again.
        service.choosing_ = false;
        if (response != 1 || !path) return;
        OstrelSettings value = settings.value();
        value.logDirectory = *path;
        settings.setValue(std::move(value));
        service.lastWrite_.reset();
        service.observers_.publish(service.status_, localized(readyText));
    });
}

} // namespace ostrel
