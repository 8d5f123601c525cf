#pragma once

// The content of the menu panel, laid out for one redraw without a display: the main-window
// actions and the fan section (each above or below the temperatures, as the settings place them),
// the temperatures with their group dividers, and the footer ("About", "Help & Support", "Quit");
// with every text, font, colour and padding, the theme, the colour scheme, the backdrop and the
// scroll frame. FanMenuContent keeps the one piece of state the content has, the row under the
// pointer, and runs the actions.
//
// Main thread only.

#include "FanCore/MenuSensorProfile.hpp"
#include "FanCore/Telemetry.hpp"
#include "Kaltro/MenuBar/MenuEffectView.hpp"
#include "Kaltro/MenuBar/MenuRows.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class MonitorStore;
class MenuWindowPresentation;

// The menu's theme and colour scheme for one redraw.
struct MenuTheme {
    MenuAppearance theme = MenuAppearance::system;
    ColorScheme menuScheme = ColorScheme::light;
    // Handed to the backdrop; none lets it follow the system.
    std::optional<ColorScheme> forcedScheme;

    bool operator==(const MenuTheme&) const = default;

    static MenuTheme make(const OstrelSettings& settings, bool systemDark, std::optional<bool> previewDark);
};

enum class MenuElementKind {
    divider,
    sectionTitle,
    // "Fans" and the compact fan-control notice.
    fanHeader,
    presetButtons,
    // The expanded fan-control notice.
    fanNotice,
    fanRow,
    noFans,
    temperatureNotice,
    temperatureRow,
    actionRow,
    spacer,
};

// One element of the panel's vertical stack. Padding is outside the element's own frame.
struct MenuElement {
    MenuElementKind kind = MenuElementKind::divider;
    double top = 0;
    double bottom = 0;
    double leading = 0;
    // 0: the stack's width.
    double width = 0;
    // 0: the element's own height.
    double height = 0;
    std::string text;
    std::string symbol;
    // The hover identifier of a row that highlights under the pointer; empty for the others.
    std::string id;
    MenuFont font;
    Rgba color;
    Rgba background;
    bool highlighted = false;
    bool passive = false;
    std::optional<FanMenuRow> fan;
    std::optional<TemperatureMenuRow> temperature;

    bool operator==(const MenuElement&) const = default;
};

// What one redraw reads.
struct MenuInputs {
    OstrelSettings settings;
    TelemetrySnapshot snapshot;
    std::vector<MenuTemperatureRow> rows;
    std::optional<bool> previewDark;
    bool systemDark = false;
    bool reduceTransparency = false;
    bool increasedContrast = false;
    bool fresh = false;
    Date now{};
    double height = 812;
    std::function<std::optional<double>(const FanReading&)> minimumRPM;
};

struct MenuLayout {
    static constexpr double width = 320;
    static constexpr double leading = 12;
    static constexpr double trailing = 12;
    static constexpr double top = 4;
    static constexpr double bottom = 12;
    // The highlight reaches this far into the side margins.
    static constexpr double hoverOutset = 8;
    static constexpr double highlightRadius = 5;
    static constexpr double titleSymbolWidth = 12;
    static constexpr double titleSymbolHeight = 19.5;
    static constexpr double titleSpacing = 6;
    static constexpr double fanHeaderHeight = 18;
    static constexpr double fanHeaderSpacing = 8;

    MenuTheme theme;
    NativeMenuBackdrop backdrop;
    Rgba foreground;
    Rgba secondary;
    // The scroll frame: `width` × `height`.
    double height = 812;
    std::vector<MenuElement> elements;
};

// What the About dialog shows.
struct AboutInfo {
    std::string name;
    std::string version;
    std::string credits;

    static AboutInfo current();
};

// Where the actions lead; `standard()` is the application's.
struct MenuActions {
    std::function<void(const std::string& id)> openWindow;
    std::function<void(MonitorStore& store)> showSettings;
    std::function<void(const AboutInfo& about)> showAbout;
    std::function<void(const std::string& url)> openURL;
    std::function<void()> terminate;
    std::function<void()> activate;

    static MenuActions standard();
};

// The support page on `host`: https, path "/faq/"; none when that is no URL.
std::optional<std::string> supportURL(std::string_view host);
// The support page on the build's support host.
std::optional<std::string> supportURL();

class FanMenuContent {
public:
    static constexpr std::string_view showMainWindow = "Show Main Window";
    static constexpr std::string_view settings = "Settings…";
    static constexpr std::string_view about = "About";
    static constexpr std::string_view helpAndSupport = "Help & Support";
    static constexpr std::string_view quit = "Quit";
    static constexpr std::string_view credits = "Temperature monitoring and fan control for Mac";

    // The scroll frame's height: the panel's when given; else the screen's visible height less 8
    // (at least 1); 812 without a screen.
    static double contentHeight(std::optional<double> panelHeight, std::optional<double> visibleHeight);

    MenuLayout layout(const MenuInputs& inputs) const;

    const std::optional<std::string>& hoveredRow() const { return hoveredRow_; }
    bool isHighlighted(std::string_view id) const { return hoveredRow_ && *hoveredRow_ == id; }
    // The pointer entered (`inside`) or left the row `id`. A late exit of the previous row never
    // clears the row the pointer has moved to.
    void hoverRow(const std::string& id, bool inside, bool tracksHover = true);
    // The content went away.
    void disappear() { hoveredRow_.reset(); }

    // Runs the action row `title`. Closing the panel comes first, except for "Quit".
    static void perform(std::string_view title, MenuWindowPresentation* presentation, MonitorStore& store,
                        const MenuActions& actions);

private:
    std::optional<std::string> hoveredRow_;
};

} // namespace ostrel
