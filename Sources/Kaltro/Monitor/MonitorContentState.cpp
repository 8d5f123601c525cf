/*
 * Turns the store's readings and the window's choices into the texts, marks and rows the monitor
 * content shows. MonitorContentInput::from() gathers the values, and monitorContentState() builds
 * the whole state from them, calling fanSectionState() and diagnosticsState() for the lower parts.
 * One `fresh` flag, taken once in from(), decides throughout whether current values may be shown.
 * The date passed to the builders should be the one given to from(), so that ages and freshness
 * agree.
 */
#include "Kaltro/Monitor/MonitorContentState.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/StatusSelection.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Monitor/MonitorWindowPresentation.hpp"

#include <cmath>

namespace ostrel {

namespace {

Rgba gray(double white) { return {white, white, white, 1}; }

// No value, NaN and infinity all count as unreadable, which keeps them out of the diagnostics
// counts.
bool finiteValue(std::optional<double> value) { return value && std::isfinite(*value); }

} // namespace

MonitorContentColors monitorContentColors(ColorScheme scheme) {
    const bool dark = scheme == ColorScheme::dark;
    MonitorContentColors colors;
    colors.background = dark ? Rgba{0.12, 0.135, 0.165, 1} : Rgba{1, 1, 1, 1};
    colors.text = dark ? gray(0.89) : FanControlColors::primary(scheme);
    colors.sidebar = dark ? Rgba{0.09, 0.105, 0.13, 1} : Rgba{1, 1, 1, 1};
    colors.header = gray(dark ? 0.25 : 0.88);
    colors.accent = FanControlColors::blue(scheme);
    colors.selectedRow = FanControlColors::blue(scheme);
    colors.selectedText = FanControlColors::white();
    return colors;
}

std::string_view diagnosticSymbol(std::optional<bool> state) {
    if (!state) return "info.circle.fill";
    return *state ? "checkmark.circle.fill" : "minus.circle.fill";
}

// False and none share the secondary colour, so only the symbol tells "not available" from
// "informational".
ReadingColor diagnosticColor(std::optional<bool> state) {
    return state && *state ? ReadingColor::green : ReadingColor::secondary;
}

MonitorContentInput MonitorContentInput::from(MonitorStore& store, const MonitorWindowPresentation& presentation,
                                              Date date) {
    MonitorContentInput input;
    input.snapshot = store.snapshot();
    input.menuRows = store.menuRows();
    input.diagnosticSensors = store.diagnosticSensors();
    input.peaks = store.peaks();
    input.monitoring = store.monitoring();
    input.fresh = store.isFresh(date);
    input.search = store.search();
    input.unit = store.settings().value().temperatureUnit;
    input.fanControlStatus = store.fanControl().status();
    input.fanControlReady = store.fanControl().ready();
    // The lambda copies this pointer, not the service, and is called later by fanSectionState().
    // The input must therefore not be used after the store's fan control is gone.
    FanControlService* control = &store.fanControl();
    input.minimumRPM = [control](const FanReading& fan) { return control->minimumRPM(fan); };
    input.category = presentation.category();
    input.showSearch = presentation.showSearch();
    input.showBatteryDiagnostics = presentation.showBatteryDiagnostics();
    return input;
}

FanSectionState fanSectionState(const MonitorContentInput& input) {
    FanSectionState section;
    // Only a reported count of zero means fanless. A count that was not reported leaves this
    // false, and an empty fan list then reads as unavailable.
    const bool fanless = input.snapshot.fanCountReported && *input.snapshot.fanCountReported == 0;
    section.passive = fanless;
    if (input.snapshot.fans.empty())
        section.message = localized(fanless ? "Fanless Mac \xC2\xB7 passive cooling" : "Fan readings unavailable");
    // Calling an empty std::function throws, so an input built without minimumRPM falls back to
    // the minimum in the reading itself.
    for (const FanReading& fan : input.snapshot.fans)
        section.fans.push_back(fanRowState(fan, input.fresh, input.minimumRPM ? input.minimumRPM(fan) : fan.minimumRPM));
    return section;
}

DiagnosticsState diagnosticsState(const MonitorContentInput& input, Date date) {
    DiagnosticsState state;
    const TelemetrySnapshot& snapshot = input.snapshot;
    const bool fresh = input.fresh;

    long readable = 0;
    long held = 0;
    // Held rows are a subset of the readable ones: a cached reading counts as held only after its
    // temperature proved finite for this date. The category and the search play no part here, as
    // all menu rows are counted.
    for (const MenuTemperatureRow& row : input.menuRows) {
        if (!finiteValue(row.sensor.displayCelsius(date))) continue;
        ++readable;
        if (row.sensor.quality == ReadingQuality::cached) ++held;
    }
    long withSpeed = 0;
    for (const FanReading& fan : snapshot.fans)
        if (finiteValue(fan.actualRPM)) ++withSpeed;

    if (fresh) {
        // A sample dated after the clock reads 0 s; fractions are cut off.
        const double age = std::max(0.0, secondsBetween(snapshot.sampledAt, date));
        state.lines.push_back(
            {"Readings", L("Live \xC2\xB7 updated %@ s ago", static_cast<long>(std::floor(age))), true});
    } else {
        // Reached only when the readings are not fresh: monitoring that is switched on gives the
        // stale text, otherwise the line says paused.
        state.lines.push_back({"Readings", localized(input.monitoring ? "Unavailable or stale" : "Paused"), false});
    }

    // Tested before freshness, because having no fans is not a failure: the line stays
    // informational even when the readings are stale or paused.
    if (snapshot.fanCountReported && *snapshot.fanCountReported == 0)
        state.lines.push_back({"Fans", localized("Fanless Mac \xC2\xB7 passive cooling"), std::nullopt});
    else if (fresh)
        state.lines.push_back({"Fans",
                               L("%@ of %@ RPM readings available", withSpeed, static_cast<long>(snapshot.fans.size())),
                               withSpeed > 0});
    else state.lines.push_back({"Fans", localized("Current RPM unavailable"), false});

    if (fresh) {
        const long total = static_cast<long>(input.menuRows.size());
        // With 12 rows, 10 of them finite and 2 of those cached, the text says 10 of 12 available
        // and 2 held. The mark is then false, since 10 is not 12. Held readings alone do not make
        // it false.
        std::string value = L("%@ of %@ readings available", readable, total);
        if (held > 0) value += L(" \xC2\xB7 %@ held", held);
        // Nothing read is not success.
        state.lines.push_back({"Temperature Sensors", value, total > 0 && readable == total});
    } else {
        state.lines.push_back({"Temperature Sensors", localized("Current temperatures unavailable"), false});
    }

    // A control that is not ready gives none rather than false, so the line gets the informational
    // mark and the status text has to explain it.
    state.lines.push_back(
        {"Fan Control", input.fanControlStatus, input.fanControlReady ? std::optional<bool>(true) : std::nullopt});

    // Without diagnostic sensors `battery` stays unset, which differs from a group with no lines.
    // These sensors are not part of the temperature count above, which uses the menu rows.
    if (!input.diagnosticSensors.empty()) {
        BatteryGroupState group;
        group.title = L("Additional battery readings (%lld)", static_cast<long long>(input.diagnosticSensors.size()));
        group.note = localized("Several readings can come from the same battery.");
        group.expanded = input.showBatteryDiagnostics;
        for (const SensorReading& reading : input.diagnosticSensors) {
            BatteryLine line;
            line.id = reading.key;
            line.name = displayName(reading.name);
            // Stale readings keep their line and help, but text() is given no temperature, so an
            // old number is not presented as current.
            line.value = text(input.unit, fresh ? reading.displayCelsius(date) : std::nullopt, false);
            line.help = OstrelCopy::sensorDetail(reading, date);
            group.lines.push_back(std::move(line));
        }
        state.battery = std::move(group);
    }
    return state;
}

MonitorContentState monitorContentState(const MonitorContentInput& input, Date date) {
    MonitorContentState state;
    state.date = date;
    state.fresh = input.fresh;
    // The average is taken over all menu rows, before the category and search filter below, so
    // choosing a category does not change it. When the readings are not fresh, both summary lines
    // are formatted without a value.
    const std::optional<double> average =
        input.fresh ? StatusSelection::summary("averageComputer", input.menuRows, date).value : std::nullopt;
    const std::optional<double> cpu = input.fresh ? input.snapshot.hottest(SensorGroup::cpu) : std::nullopt;
    state.averageLine = L("Average Computer:  %@", text(input.unit, average, false));
    state.cpuLine = L("CPU:  %@", text(input.unit, cpu, false));
    // The title names what the action will do, not the present state: running readings offer
    // pause, paused ones offer resume.
    state.pauseTitle = localized(input.monitoring ? MonitorActions::pause : MonitorActions::resume);

    for (MonitorCategory category : allMonitorCategories())
        state.sidebar.push_back(
            {category, localized(rawValue(category)), std::string(symbol(category)), category == input.category});

    state.showSearch = input.showSearch;
    state.search = input.search;
    for (const MenuTemperatureRow& row : rows(input.category, input.menuRows, input.search)) {
        // Peaks are looked up by sensor key, while the row keeps its own id. A sensor with no
        // recorded peak passes none instead of a zero that would look like a measurement.
        const auto peak = input.peaks.find(row.sensor.key);
        state.rows.push_back(temperatureRowState(row.id, row.sensor,
                                                 peak == input.peaks.end() ? std::nullopt : std::optional(peak->second),
                                                 input.fresh, date, input.unit));
    }
    // Tested on the filtered rows, so a category without sensors also gets a text. Any search text
    // selects the second message, whichever category is chosen.
    if (state.rows.empty())
        state.emptyText = localized(input.search.empty() ? "No temperature readings. Use Rescan Sensors to check again."
                                                         : "No sensors match your search.");
    state.fans = fanSectionState(input);
    state.diagnostics = diagnosticsState(input, date);
    return state;
}

} // namespace ostrel
