#pragma once

// The application's central observable store. It owns the settings store, the monitoring services
// and the fan-control client; it samples the sensor reader on the serial queue "Kaltro.Telemetry"
// with a repeating timer and hands every sample, on the main queue, to the published snapshot, the
// status image, the history, the peaks, the monitoring services and the fan-control client. It also
// keeps the status image honest as readings age, offers the row lists of the menu, the monitor and
// the settings, the user actions (pause, rescan, reset, show the main window) and the readings
// export.
//
// Confinement: every member is called on the main queue of Platform/Dispatch (bound to Qt's event
// loop in the application, run by hand in tests). Only the reader actions run on the telemetry
// queue, and only the export's encoding and writing on "Ostrel.Export"; their results come back
// through the main queue. Deferred work holds the store weakly and does nothing once it is gone.
// Stale samples are recognised by `generation`, which only the main queue touches: no locks. The
// development builds check the confinement where observers come and go and where they are told.
//
// Observers are told once before any published value changes (and when the store sends its change
// notice by itself, as it does for the fan-control client's changes). They must not change the
// store from inside the notice; one that wants the new value reads it on a later turn of the main
// queue.

#include "FanCore/MenuSensorProfile.hpp"
#include "FanCore/Telemetry.hpp"
#include "FanCore/TelemetryHistory.hpp"
#include "Kaltro/Core/StatusDisplayValue.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Defaults/Defaults.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/HotKeys/HotKeys.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QImage;

namespace ostrel {

class FanControlService;
class GlobalShortcutService;
class MonitoringServices;
class SettingsStore;

// What the store uses of the world around it. `standard()` is the application's, with the real
// fan-control client, services, power events and a main-queue timer. The interface hooks at the
// end are filled by whoever creates the store (the two interface paths); while one is empty the
// matching step does nothing, as a store without an interface would.
struct MonitorStoreEnvironment {
    // Wall-clock dates: freshness, the status refresh, the export's time stamp and file name.
    const Clock* clock = &Clock::system();
    std::function<std::unique_ptr<FanControlService>()> makeFanControl;
    std::function<std::unique_ptr<MonitoringServices>()> makeServices;
    // What the global shortcuts register with; absent: the system's.
    platform::HotKeys* hotKeys = nullptr;
    // Subscribes to system sleep and wake; the callbacks may come on any thread. Dropping the
    // result ends the subscription.
    std::function<std::shared_ptr<void>(std::function<void()> willSleep, std::function<void()> didWake)> observePower;
    // The system's reduce-motion setting, and a subscription to changes of the accessibility
    // display options (callbacks on any thread; dropping the result ends it).
    std::function<bool()> reduceMotion;
    std::function<std::shared_ptr<void>(std::function<void()> changed)> observeAccessibility;
    // A repeating main-queue timer; dropping the result cancels it.
    std::function<std::shared_ptr<void>(double interval, std::function<void()> tick)> makeTimer;
    // The defaults that count as the application's standard ones: only a start on them reads the
    // stored start-up preset and may skip persisting a settings migration.
    platform::UserDefaults* standardPreferences = nullptr;
    // The process's arguments and environment, for the diagnostic-start test.
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;

    // Interface hooks.
    // Accessory for `background`, regular for `normal`.
    std::function<void(AppRunMode)> setActivationPolicy;
    // The first application window titled exactly "Ostrel" that can become key: restore it when
    // minimized, make it key and front and activate the application. Nothing when there is none.
    std::function<void()> raiseMonitorWindow;
    // The save panel of the export: proposes `fileName`, allows only JSON, and calls back once with
    // the chosen file, or nothing when the user cancelled.
    using SaveCompletion = std::function<void(std::optional<std::filesystem::path>)>;
    std::function<void(const std::string& fileName, SaveCompletion completion)> presentSavePanel;
    // The application's error alert (title, message; English texts, localized by the alert).
    std::function<void(const std::string& title, const std::string& message)> showError;

    static MonitorStoreEnvironment standard();
};

// The rendered status image; one object per distinct picture.
using StatusIndicatorImage = std::shared_ptr<const QImage>;

class MonitorStore {
public:
    using Sample = std::function<TelemetrySnapshot()>;
    using Action = std::function<void()>;
    using StatusClock = std::function<double()>;

    static constexpr double historyRetention = 600;
    static constexpr int historyPoints = 1200;
    static constexpr double samplingLeewaySeconds = 0.15;
    static constexpr double freshnessInterval = 1;
    static constexpr std::string_view readingMessage = "Reading temperatures\xE2\x80\xA6";
    static constexpr std::string_view refreshingMessage = "Refreshing temperature readings\xE2\x80\xA6";
    static constexpr std::string_view monitorWindowTitle = "Ostrel";
    static constexpr std::string_view exportFailureTitle = "Could not save readings";
    static constexpr std::string_view exportFailureMessage = "Choose a folder Ostrel can write to and try again.";

    // The user defaults of the application's own domain, shared by the whole process.
    static platform::UserDefaults& standardDefaults();

    // `initialSnapshots` are accepted in order during construction; `startsMonitoring` starts
    // sampling at the end of it. A given `sample` replaces the sensor reader (with `reset` and
    // `wakeReset` as its reset actions). The application passes nothing, true, no actions, the
    // standard defaults and the default clock; the other forms serve previews and tests.
    explicit MonitorStore(std::vector<TelemetrySnapshot> initialSnapshots = {}, bool startsMonitoring = true,
                          Sample sample = {}, Action reset = {}, Action wakeReset = {},
                          platform::UserDefaults& preferences = standardDefaults(), StatusClock statusClock = {},
                          MonitorStoreEnvironment environment = MonitorStoreEnvironment::standard());
    ~MonitorStore();
    MonitorStore(const MonitorStore&) = delete;
    MonitorStore& operator=(const MonitorStore&) = delete;

    // Owned objects, created by the initializer and never replaced.
    SettingsStore& settings() { return *settings_; }
    MonitoringServices& services() { return *services_; }
    FanControlService& fanControl() { return *fanControl_; }
    GlobalShortcutService& hotkeys() { return *hotkeys_; }
    // Installed by the window router; used by showMainWindow().
    std::function<void()> openMainWindowAction;

    // Observation: told before any published value changes. Returns a token for removeObserver.
    int observe(std::function<void()> willChange);
    void removeObserver(int token);
    // Sends the change notice without a change of the store's own values.
    void sendChange();

    // Published values.
    const TelemetrySnapshot& snapshot() const { return snapshot_; }
    const TelemetryHistory& history() const { return history_; }
    void setHistory(TelemetryHistory history);
    const std::map<std::string, double>& peaks() const { return peaks_; }
    void setPeaks(std::map<std::string, double> peaks);
    bool monitoring() const { return monitoring_; }
    std::optional<bool> menuAppearancePreviewDark() const { return menuAppearancePreviewDark_; }
    void setMenuAppearancePreviewDark(std::optional<bool> dark);
    const std::string& search() const { return search_; }
    void setSearch(std::string search);
    double historySeconds() const { return historySeconds_; }
    void setHistorySeconds(double seconds);
    bool showUnmapped() const { return showUnmapped_; }
    // Mirrored into the settings.
    void setShowUnmapped(bool show);
    // The same object while nothing visible changed.
    const StatusIndicatorImage& statusIndicator() const { return statusIndicator_; }
    double interval() const { return interval_; }
    // Clamped to a whole 1…5 s, written to "sampleInterval" and the settings; restarts sampling.
    void setInterval(double seconds);
    bool exporting() const { return exporting_; }

    // Services.
    void startServices();
    bool isFresh(Date at) const;
    // The store's wall clock, for views that show readings at the current date.
    Date currentDate() const { return now(); }

    // Rows.
    std::vector<MenuTemperatureRow> menuRows() const;
    std::vector<MenuTemperatureRow> sourceRows() const;
    std::vector<SensorReading> diagnosticSensors() const;

    // User actions.
    void toggleMonitoring();
    void rescan();
    void resetSettings();
    void setMonitorVisible(bool visible);
    void showMainWindow();
    // Asks for a destination and writes the readings there as JSON.
    void exportReadings();

    // Read by tests and the diagnostic reports.
    std::uint64_t generation() const { return generation_; }
    bool sleeping() const { return sleeping_; }
    bool waitingForSample() const { return waitingForSample_; }
    bool pendingStartupOstrel() const { return pendingStartupOstrel_; }
    // The settings window's "Restore" drops a pending start-up preset before the rules change.
    void setPendingStartupOstrel(bool pending) { pendingStartupOstrel_ = pending; }
    bool sampling() const { return timer_ != nullptr; }
    dispatch::Queue& telemetryQueue() { return *queue_; }
    dispatch::Queue& exportQueue() { return *exportQueue_; }
    // System sleep and wake, as the power observers deliver them.
    void sleep();
    void wake();
    // The accessibility observer's work: reads reduce motion again and redraws.
    void accessibilityChanged();

private:
    // The benchmark drives the main-queue step of a sample directly.
    friend struct MonitorStoreProbe;

    void start();
    void stopSampling();
    void accept(const TelemetrySnapshot& snapshot);
    void applySettings();
    void applyInterval(double previous);
    void saveExport(const std::filesystem::path& destination);

    // Status displays.
    void refreshStatusIndicator(Date at);
    StatusIndicatorAlert statusAlert(double at) const;
    void renderStatusIndicator(const StatusIndicatorAlert& alert);
    void freshnessTick();
    std::vector<MenuTemperatureRow> rows(const TelemetrySnapshot& snapshot, bool includeUnmapped,
                                         std::optional<bool> experimental, bool dropGauge) const;
    std::optional<bool> effectiveExperimental() const;

    Date now() const;
    void willChange();
    template <typename T>
    void publish(T& field, T value) {
        if (field == value) return;
        willChange();
        field = std::move(value);
    }
    // Runs `work` on a later turn of the main queue while the store exists.
    void later(std::function<void(MonitorStore&)> work);

    MonitorStoreEnvironment env_;
    std::shared_ptr<MonitorStore*> self_ = std::make_shared<MonitorStore*>(this);
    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;

    std::unique_ptr<MonitoringServices> services_;
    std::unique_ptr<FanControlService> fanControl_;
    std::unique_ptr<GlobalShortcutService> hotkeys_;
    std::unique_ptr<SettingsStore> settings_;

    TelemetrySnapshot snapshot_;
    TelemetryHistory history_{historyRetention, historyPoints};
    std::map<std::string, double> peaks_;
    bool monitoring_ = true;
    std::optional<bool> menuAppearancePreviewDark_;
    std::string search_;
    double historySeconds_ = 120;
    bool showUnmapped_ = false;
    StatusIndicatorImage statusIndicator_;
    double interval_ = 2;

    platform::UserDefaults& preferences_;
    Sample sampleReading_;
    Action resetReader_;
    Action resetWakeReader_;
    std::function<void(bool)> setStorageReading_;
    std::function<void(bool)> setDetailedSampling_;
    std::unique_ptr<dispatch::Queue> queue_;
    std::shared_ptr<dispatch::Timer> timer_;
    std::shared_ptr<void> freshnessTimer_;
    std::optional<bool> renderedIndicatorFreshness_;
    StatusIndicatorAlert renderedIndicatorAlert_;
    bool statusReduceMotion_ = false;
    StatusClock statusClock_;
    double statusSampleUptime_ = 0;
    StatusDisplayValue primaryDisplay_;
    StatusDisplayValue secondaryDisplay_;
    StatusDisplayValue rpmDisplay_;
    StatusDisplayValue thermometerCPUDisplay_;
    StatusDisplayValue thermometerGPUDisplay_;
    std::uint64_t generation_ = 0;
    // Sleep, wake and accessibility registrations.
    std::vector<std::shared_ptr<void>> systemObservers_;
    bool sleeping_ = false;
    bool waitingForSample_ = false;
    bool initialized_ = false;
    int settingsToken_ = 0;
    int fanControlToken_ = 0;
    int hotkeysToken_ = 0;
    OstrelSettings appliedSettings_;
    bool pendingStartupOstrel_ = false;
    bool exporting_ = false;
    std::unique_ptr<dispatch::Queue> exportQueue_;
};

} // namespace ostrel
