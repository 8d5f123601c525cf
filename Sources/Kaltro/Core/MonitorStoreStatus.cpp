// The status displays and their image, the row lists and the user actions of the store.

#include "Kaltro/Core/MonitorStore.hpp"

#include "FanCore/IndependentProviders.hpp"
#include "Kaltro/Core/FanStatusImage.hpp"
#include "Kaltro/Core/StatusSelection.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"

#include <algorithm>

namespace ostrel {

// MARK: Status displays

std::optional<bool> MonitorStore::effectiveExperimental() const {
    // An explicit choice in showExperimentalThermal wins, and without one the showUnmapped setting
    // decides. With it unset and showUnmapped true the result is true, while an explicit false
    // stays false. The result therefore holds a value on every path, despite its optional type.
    const OstrelSettings& settings = settings_->value();
    return settings.showExperimentalThermal.value_or(settings.showUnmapped);
}

// Works in two time scales: `at` is a wall-clock date that decides freshness and row summaries,
// while the alert at the end is evaluated on statusClock_. The two must not be mixed.
void MonitorStore::refreshStatusIndicator(Date at) {
    const bool fresh = isFresh(at);
    // Remembered so that freshnessTick() can tell when readings have crossed between fresh and
    // stale since this refresh.
    renderedIndicatorFreshness_ = fresh;
    const OstrelSettings& settings = settings_->value();

    // Each list at most once per refresh, and only when a selection needs it.
    std::optional<std::vector<MenuTemperatureRow>> menu;
    std::optional<std::vector<MenuTemperatureRow>> sources;
    // These selections can name rows that the menu hides, so they are looked up in the unfiltered
    // source list. The returned reference points into the optionals above, each filled at most
    // once, so it stays valid for the rest of the refresh.
    const auto rowsFor = [&](const std::string& selection) -> const std::vector<MenuTemperatureRow>& {
        if (selection.starts_with("sensor:") || selection == "highestExperimental") {
            if (!sources) sources = sourceRows();
            return *sources;
        }
        if (!menu) menu = menuRows();
        return *menu;
    };

    std::optional<double> primary;
    std::optional<double> secondary;
    std::optional<double> rpm;
    if (fresh) {
        primary = StatusSelection::summary(settings.primarySource, rowsFor(settings.primarySource), at).value;
        secondary = StatusSelection::summary(settings.secondSource, rowsFor(settings.secondSource), at).value;
        rpm = StatusSelection::rpm(settings.rpmSource, snapshot_.fans);
    }
    const bool visible = monitoring_ && !sleeping_;
    const bool experimental = effectiveExperimental().value_or(false);
    // Fan speed and the two thermometer values don't come from the row lists. Fixed flags keep
    // their source the same when the user flips a row switch.
    const auto source = [&](const std::string& selection, bool rowSwitches) {
        return StatusDisplayValue::Source{snapshot_.model, selection, rowSwitches ? settings.smartTemperatures : true,
                                          rowSwitches ? showUnmapped_ : false, rowSwitches ? experimental : false};
    };
    primaryDisplay_.resolve(primary, source(settings.primarySource, true), visible, statusSampleUptime_);
    secondaryDisplay_.resolve(secondary, source(settings.secondSource, true), visible, statusSampleUptime_);
    rpmDisplay_.resolve(rpm, source(settings.rpmSource, false), visible, statusSampleUptime_);
    thermometerCPUDisplay_.resolve(fresh ? snapshot_.hottest(SensorGroup::cpu) : std::nullopt,
                                   source("thermometerCPU", false), visible, statusSampleUptime_);
    thermometerGPUDisplay_.resolve(fresh ? snapshot_.hottest(SensorGroup::gpu) : std::nullopt,
                                   source("thermometerGPU", false), visible, statusSampleUptime_);
    // Must follow the resolve calls, because statusAlert() reads the displays they have just
    // updated.
    renderStatusIndicator(statusAlert(statusClock_()));
}

// `at` is a statusClock_ time, not a date. A display switched off in the settings leaves its part
// of the alert at the default, so it can't cause a redraw by itself.
StatusIndicatorAlert MonitorStore::statusAlert(double at) const {
    StatusIndicatorAlert alert;
    if (!monitoring_ || sleeping_) return alert;
    const OstrelSettings& settings = settings_->value();
    if (settings.showPrimaryTemperature) alert.primary = primaryDisplay_.alert(at, statusReduceMotion_);
    if (settings.showSecondTemperature) alert.secondary = secondaryDisplay_.alert(at, statusReduceMotion_);
    if (settings.showFanRPM) alert.rpm = rpmDisplay_.alert(at, statusReduceMotion_);
    return alert;
}

void MonitorStore::renderStatusIndicator(const StatusIndicatorAlert& alert) {
    // Recorded even when the picture turns out the same, so the next tick compares against the
    // latest alert.
    renderedIndicatorAlert_ = alert;
    // A paused or sleeping application shows no numbers.
    const bool shown = monitoring_ && !sleeping_;
    const auto held = [shown](const StatusDisplayValue& display) { return shown ? display.lastValue : std::nullopt; };
    StatusIndicatorImage image =
        FanStatusImage::make(held(primaryDisplay_), held(secondaryDisplay_), held(rpmDisplay_), &settings_->value(),
                             false, false, held(thermometerCPUDisplay_), held(thermometerGPUDisplay_), alert);
    // Compares pointers, not pixels, which is enough because each distinct picture has one object.
    // Observers hear nothing when it is unchanged.
    if (image == statusIndicator_) return;
    willChange();
    statusIndicator_ = std::move(image);
}

// Resolves the displays again only when freshness has flipped or nothing was rendered yet.
// Otherwise it just compares alerts, and redraws from the values already held if they differ.
void MonitorStore::freshnessTick() {
    const Date at = now();
    if (!renderedIndicatorFreshness_ || *renderedIndicatorFreshness_ != isFresh(at)) {
        refreshStatusIndicator(at);
        return;
    }
    const StatusIndicatorAlert alert = statusAlert(statusClock_());
    if (!(alert == renderedIndicatorAlert_)) renderStatusIndicator(alert);
}

void MonitorStore::accessibilityChanged() {
    // A missing hook counts as motion allowed.
    statusReduceMotion_ = env_.reduceMotion && env_.reduceMotion();
    freshnessTick();
}

// MARK: Rows

std::vector<MenuTemperatureRow> MonitorStore::menuRows() const {
    auto rows = MenuSensorProfile::rows(snapshot_, showUnmapped_, effectiveExperimental());
    const bool smart = settings_->value().smartTemperatures;
    // Diagnostic-only sensors are dropped whatever the settings say; the storage row goes only
    // while smartTemperatures is off.
    std::erase_if(rows, [smart](const MenuTemperatureRow& row) {
        return isDiagnosticOnlyKey(row.sensor.key) || (!smart && row.id == StorageTemperature::key);
    });
    return rows;
}

std::vector<MenuTemperatureRow> MonitorStore::sourceRows() const {
    // Ignores the user's row switches and keeps diagnostic-only keys, unlike menuRows().
    auto rows = MenuSensorProfile::rows(snapshot_, true, std::nullopt);
    if (!settings_->value().smartTemperatures)
        std::erase_if(rows, [](const MenuTemperatureRow& row) { return row.id == StorageTemperature::key; });
    return rows;
}

std::vector<SensorReading> MonitorStore::diagnosticSensors() const {
    std::vector<SensorReading> readings;
    for (const SensorReading& reading : snapshot_.sensors)
        if (isDiagnosticOnlyKey(reading.key)) readings.push_back(reading);
    // Stable, so readings with equal keys keep their snapshot order.
    std::stable_sort(readings.begin(), readings.end(),
                     [](const SensorReading& a, const SensorReading& b) { return a.key < b.key; });
    return readings;
}

// MARK: User actions

void MonitorStore::toggleMonitoring() {
    pendingStartupOstrel_ = false;
    willChange();
    monitoring_ = !monitoring_;
    // Runs after the flip, since the refresh reads monitoring_ to decide whether numbers are
    // shown.
    refreshStatusIndicator(now());
    if (monitoring_) {
        start();
    } else {
        stopSampling();
    }
}

void MonitorStore::rescan() {
    stopSampling();
    // Queued before the new timer's first tick: the first new sample comes from a reset reader.
    queue_->async(resetReader_);
    willChange();
    // Carries the model over and replaces the old readings with a failed snapshot bearing the
    // refreshing message.
    snapshot_ = TelemetrySnapshot::failed(snapshot_.model, localized(refreshingMessage));
    refreshStatusIndicator(now());
    start();
}

void MonitorStore::resetSettings() {
    pendingStartupOstrel_ = false;
    fanControl_->cancelStartupOstrelIntent();
    fanControl_->select(FanControlPreset::system, true);
    settings_->consumeFirstLaunchOstrel();
    settings_->setValue(OstrelSettings());
    // The store keeps its own showUnmapped_ beside the settings, so replacing the settings value
    // isn't relied on to clear it.
    setShowUnmapped(false);
}

void MonitorStore::setMonitorVisible(bool visible) {
    // Captures copies instead of the store, so the queued work never touches the store's members
    // from the telemetry queue.
    queue_->async([setDetailed = setDetailedSampling_, visible] { setDetailed(visible); });
}

// The router's action takes precedence over the environment hook; with neither installed the call
// does nothing.
void MonitorStore::showMainWindow() {
    if (openMainWindowAction) {
        openMainWindowAction();
        return;
    }
    if (env_.raiseMonitorWindow) env_.raiseMonitorWindow();
}

} // namespace ostrel
