#pragma once

// What the monitor window's content shows, decided without a display from the store, the window's
// presentation state and the content's clock date: the summary lines and the Actions titles, the
// sidebar, the filtered temperature rows or the empty text, the fan section, the diagnostics lines
// and the battery group, and the colours of each scheme. The widgets only apply it.
//
// Built on the main queue at every rebuild; plain values afterwards.

#include "FanCore/Telemetry.hpp"
#include "Kaltro/Monitor/MonitorCategory.hpp"
#include "Kaltro/Monitor/ReadingRows.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class MonitorStore;
class MonitorWindowPresentation;

// The items of the Actions menu, in order (dividers after the third and the sixth).
struct MonitorActions {
    static constexpr std::string_view search = "Search\xE2\x80\xA6";
    static constexpr std::string_view history = "Temperature History\xE2\x80\xA6";
    static constexpr std::string_view exportReadings = "Export\xE2\x80\xA6";
    static constexpr std::string_view pause = "Pause Readings";
    static constexpr std::string_view resume = "Resume Readings";
    static constexpr std::string_view rescan = "Rescan Sensors";
    static constexpr std::string_view reset = "Reset History and Peaks";
    static constexpr std::string_view settings = "Settings\xE2\x80\xA6";
};

struct MonitorContentColors {
    Rgba background;
    Rgba text;
    Rgba sidebar;
    Rgba header; // the temperature header and every section header
    Rgba accent;
    Rgba selectedRow;
    Rgba selectedText;
};
MonitorContentColors monitorContentColors(ColorScheme scheme);

// A diagnostics line's mark: true available, false not, none informational.
struct DiagnosticLine {
    std::string label; // English, localized by the widget
    std::string value;
    std::optional<bool> state;
    bool operator==(const DiagnosticLine&) const = default;
};
std::string_view diagnosticSymbol(std::optional<bool> state);
ReadingColor diagnosticColor(std::optional<bool> state);

struct BatteryLine {
    std::string id;
    std::string name;
    std::string value;
    std::string help;
    bool operator==(const BatteryLine&) const = default;
};

struct BatteryGroupState {
    std::string title; // "Additional battery readings (%lld)"
    std::string note;
    bool expanded = false;
    std::vector<BatteryLine> lines;
    bool operator==(const BatteryGroupState&) const = default;
};

struct FanSectionState {
    bool passive = false;               // the Mac reports no fans
    std::optional<std::string> message; // when the snapshot has no fans
    std::vector<FanRowState> fans;
    bool operator==(const FanSectionState&) const = default;
};

struct DiagnosticsState {
    std::vector<DiagnosticLine> lines; // "Readings", "Fans", "Temperature Sensors", "Fan Control"
    std::optional<BatteryGroupState> battery;
    bool operator==(const DiagnosticsState&) const = default;
};

struct SidebarItem {
    MonitorCategory category = MonitorCategory::all;
    std::string title;
    std::string symbol;
    bool selected = false;
    bool operator==(const SidebarItem&) const = default;
};

// Everything read from the store for one build, so the state can be built from plain values.
struct MonitorContentInput {
    TelemetrySnapshot snapshot;
    std::vector<MenuTemperatureRow> menuRows;
    std::vector<SensorReading> diagnosticSensors;
    std::map<std::string, double> peaks;
    bool monitoring = true;
    bool fresh = false;
    std::string search;
    TemperatureUnit unit = TemperatureUnit::celsius;
    std::string fanControlStatus;
    bool fanControlReady = false;
    std::function<std::optional<double>(const FanReading&)> minimumRPM;
    // The window's presentation.
    MonitorCategory category = MonitorCategory::all;
    bool showSearch = false;
    bool showBatteryDiagnostics = false;

    static MonitorContentInput from(MonitorStore& store, const MonitorWindowPresentation& presentation, Date date);
};

struct MonitorContentState {
    Date date{};
    bool fresh = false;
    std::string averageLine; // "Average Computer:  %@"
    std::string cpuLine;     // "CPU:  %@"
    std::string pauseTitle;  // the fourth Actions item
    std::vector<SidebarItem> sidebar;
    bool showSearch = false;
    std::string search;
    std::vector<TemperatureRowState> rows;
    std::optional<std::string> emptyText; // only when there are no rows
    FanSectionState fans;
    DiagnosticsState diagnostics;
    bool operator==(const MonitorContentState&) const = default;
};

MonitorContentState monitorContentState(const MonitorContentInput& input, Date date);
FanSectionState fanSectionState(const MonitorContentInput& input);
DiagnosticsState diagnosticsState(const MonitorContentInput& input, Date date);

} // namespace ostrel
