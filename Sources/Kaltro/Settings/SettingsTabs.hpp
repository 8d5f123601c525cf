#pragma once

// What the settings window's frame decides without drawing anything: the tab strip's items, the
// content area's geometry, the two reset confirmations and what confirming them does, and the choice
// lists of the window's pop-ups (the work list with a kept stale selection, the item to select, and
// the temperature sources of the menu bar).
//
// Main thread only, like the window.

#include "FanCore/Telemetry.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"

#include <QSize>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

class MonitorStore;

// MARK: Tabs

struct SettingsTabItem {
    SettingsTab tab = SettingsTab::application;
    std::string title;  // localized
    std::string symbol; // the drawing to show, after the fallback
    bool selected = false;

    bool operator==(const SettingsTabItem&) const = default;
};

// The symbol a tab asks for, before the fallback.
std::string_view settingsTabSymbol(SettingsTab tab);
// The eight tabs in order; `hasSymbol` says which drawings the system has (absent: our set).
std::vector<SettingsTabItem> settingsTabItems(SettingsTab selected,
                                              const std::function<bool(std::string_view)>& hasSymbol = {});

// MARK: Geometry

struct SettingsContentGeometry {
    static constexpr int tabStripHeight = 87;
    static constexpr int minimumPanelWidth = 540;
    static constexpr int horizontalPadding = 28;
    static constexpr int verticalPadding = 27;

    int areaHeight = 1; // the scrolling content area below the strip and its divider
    int panelWidth = minimumPanelWidth;

    bool operator==(const SettingsContentGeometry&) const = default;
};
SettingsContentGeometry settingsContentGeometry(QSize contentSize);

// MARK: Reset confirmations

enum class ResetTarget { app, ostrel };

struct ResetConfirmation {
    std::string title;
    std::string message;
    std::string confirmTitle;
};
// English texts; the alert localizes them.
ResetConfirmation resetConfirmation(ResetTarget target);
// What the confirm button does. Cancel does nothing at all.
void confirmReset(ResetTarget target, MonitorStore& store);

// MARK: Pop-up choices

// (identifier, title): the title is English, localized when the item is made.
using PopupChoice = std::pair<std::string, std::string>;
inline constexpr std::string_view unavailableSourceTitle = "Unavailable source";

// The items the pop-up shows: the choices, then the selection as "Unavailable source" when no choice
// carries it. A stored identifier is never lost by being absent from the list.
std::vector<PopupChoice> popupWorkList(const std::vector<PopupChoice>& choices, const std::string& selection);
// The first item with the identifier; none when no item has it.
std::optional<int> popupSelectionIndex(const std::vector<PopupChoice>& items, const std::string& identifier);

// The menu bar's temperature sources for a stored `selection`: what the readings offer now, then the
// selection kept as saved or unavailable.
std::vector<PopupChoice> temperatureSourceChoices(MonitorStore& store, const std::string& selection, Date at);
inline constexpr std::string_view sourcePickerLabel = "Temperature source";
inline constexpr std::string_view sourcePickerHelp = "CPU, GPU, battery and SSD temperatures with available readings. "
                                                     "A previously saved source is kept until you choose another.";

} // namespace ostrel
