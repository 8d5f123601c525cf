#pragma once

// The CSV reading log: decides sample by sample whether a row batch is due, builds it and hands it
// to the writer on the log queue, and publishes a one-line status and the file written last for the
// settings window's Log panel.
//
// Main thread (Platform/Dispatch's main queue): every member and every published change. The writer
// runs only on the serial queue "Ostrel.CSV"; at most one batch is in flight (`writing`), so batches
// reach the file in order. Work on the queue holds the service weakly and the writer strongly; a
// result that arrives after the service is gone is dropped. Observers are told before a published
// value changes. No locks.

#include "FanCore/Telemetry.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Kaltro/Model/ChangeObservers.hpp"
#include "Kaltro/Updates/CSVWriter.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Dispatch/Dispatch.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

class SettingsStore;

// What an open panel offers and says.
struct OpenPanel {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool canCreateDirectories = false;
    std::string prompt;
    std::string message;

    bool operator==(const OpenPanel&) const = default;
};

class TelemetryLogService {
public:
    static constexpr std::string_view offText = "Off";
    static constexpr std::string_view waitingText = "Waiting for fresh readings";
    static constexpr std::string_view readyText = "Ready to record";
    static constexpr std::string_view recordingFormat = "Recording \xC2\xB7 %@";
    static constexpr std::string_view choosePrompt = "Choose";
    static constexpr std::string_view chooseMessage = "Choose a folder for Ostrel temperature and fan logs.";

    // Presents an open panel and calls `completion` once on the main thread with the modal response
    // (1 confirmed) and the chosen path, if any.
    using PanelCompletion = std::function<void(int response, std::optional<std::string> path)>;
    using PanelPresenter = std::function<void(const OpenPanel& panel, PanelCompletion completion)>;

    // `clock` gives the system uptime of the write throttle and names the files.
    explicit TelemetryLogService(const Clock& clock = Clock::system(), PanelPresenter panel = {});
    // Waits for a write in flight; its result is dropped.
    ~TelemetryLogService();
    TelemetryLogService(const TelemetryLogService&) = delete;
    TelemetryLogService& operator=(const TelemetryLogService&) = delete;

    // Published values.
    const std::string& status() const { return status_; }
    const std::optional<std::string>& fileURL() const { return fileURL_; }
    // Told before a published value changes. Returns a token for removeObserver.
    int observe(std::function<void()> willChange) { return observers_.add(std::move(willChange)); }
    void removeObserver(int token) { observers_.remove(token); }

    std::optional<double> lastWrite() const { return lastWrite_; }
    bool writing() const { return writing_; }
    bool choosing() const { return choosing_; }
    std::int64_t generation() const { return generation_; }

    // The panel of `chooseDirectory`; the interface sets it once its panels exist.
    void setPanelPresenter(PanelPresenter panel) { panel_ = std::move(panel); }

    // Called with every sample; writes a batch for a fresh sample when one is due.
    void accept(const TelemetrySnapshot& snapshot, const OstrelSettings& settings, bool fresh);
    // Called after every settings change.
    void configurationChanged(const OstrelSettings& settings);
    // Lets the user choose the log folder, which is stored in `settings`. `settings` must outlive the panel.
    void chooseDirectory(SettingsStore& settings);

    // The log queue, for tests that wait for a write to reach the file.
    dispatch::Queue& queue() { return queue_; }

private:
    void finishWrite(std::int64_t noted, std::optional<std::string> file, std::exception_ptr error);

    const Clock& clock_;
    PanelPresenter panel_;
    std::string status_;
    std::optional<std::string> fileURL_;
    std::shared_ptr<CSVWriter> writer_;
    std::optional<double> lastWrite_;
    bool writing_ = false;
    bool choosing_ = false;
    std::int64_t generation_ = 0;
    ChangeObservers observers_;
    // Work in flight holds this weakly; it is reset when the service goes away.
    std::shared_ptr<TelemetryLogService*> self_;
    // Last, so that it is joined first: a batch still on it finishes before the rest goes.
    dispatch::Queue queue_;
};

} // namespace ostrel
