/*
 * Decides what the menu panel contains and what its actions do. `layout` turns one `MenuInputs`
 * into a flat list of elements from top to bottom, each with its own spacing, font and colours.
 * Hovering changes `hoveredRow_`, and `layout` asks `isHighlighted` about each action and
 * temperature row, so a new layout is needed to show a change. `perform` receives an action's
 * untranslated title and reaches the application through the callbacks in `MenuActions`, which
 * `standard` fills with the real ones.
 */
#include "Kaltro/MenuBar/FanMenuContent.hpp"

#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/MenuBar/MenuPalette.hpp"
#include "Kaltro/MenuBar/MenuPanel.hpp"
#include "Kaltro/MenuBar/MenuWindowPresentation.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Kaltro/Updates/MainBundle.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <QApplication>
#include <QUrl>

#include <algorithm>

#ifndef OSTREL_SUPPORT_HOST
// Used when the build defines no host. It is a bare host name, since `supportURL` adds the scheme
// and the path.
#define OSTREL_SUPPORT_HOST "www.example.com"
#endif

namespace ostrel {

namespace {

MenuElement divider(double top, double bottom) {
    MenuElement e;
    e.kind = MenuElementKind::divider;
    e.top = top;
    e.bottom = bottom;
    return e;
}

// The caller may change the result: the fan section reuses it with another kind and height.
MenuElement sectionTitle(std::string_view title, std::string_view symbol, ColorScheme scheme) {
    MenuElement e;
    e.kind = MenuElementKind::sectionTitle;
    e.text = localized(title);
    e.symbol = std::string(symbol);
    e.font = {13, 700, false};
    e.color = MenuPalette::secondary(scheme); // the symbol's; the title takes the foreground
    e.height = MenuLayout::titleSymbolHeight;
    e.bottom = 6;
    return e;
}

} // namespace

// First picks the dark or the light appearance from the settings, then takes the scheme from the
// appearance picked. The two can differ: a dark theme chosen as the light appearance still gives
// the dark scheme. Only the `system` theme follows `usesDark` directly.
MenuTheme MenuTheme::make(const OstrelSettings& settings, bool systemDark, std::optional<bool> previewDark) {
    MenuTheme result;
    bool usesDark = settings.menuUsesDark(systemDark, previewDark);
    result.theme = usesDark ? settings.darkMenuAppearance() : settings.lightMenuAppearance();
    bool dark = result.theme == MenuAppearance::system ? usesDark : isDark(result.theme);
    result.menuScheme = dark ? ColorScheme::dark : ColorScheme::light;
    // Stays unset only for the system theme in automatic mode without a preview. The test is
    // whether `previewDark` is present, so a preview of the light scheme forces it as well.
    if (result.theme != MenuAppearance::system || settings.menuAppearanceMode() != MenuAppearanceMode::automatic ||
        previewDark)
        result.forcedScheme = result.menuScheme;
    return result;
}

// A known panel height wins. Otherwise the visible height less 8 is used, never below 1: 900 gives
// 892, and 5 gives 1. With neither known, 812 applies.
double FanMenuContent::contentHeight(std::optional<double> panelHeight, std::optional<double> visibleHeight) {
    if (panelHeight) return *panelHeight;
    if (visibleHeight) return std::max(*visibleHeight - 8, 1.0);
    return 812;
}

MenuLayout FanMenuContent::layout(const MenuInputs& in) const {
    MenuLayout out;
    out.theme = MenuTheme::make(in.settings, in.systemDark, in.previewDark);
    const ColorScheme menuScheme = out.theme.menuScheme;
    out.backdrop = NativeMenuBackdrop::make(out.theme.theme, out.theme.forcedScheme, true, in.reduceTransparency,
                                            in.increasedContrast);
    out.foreground = MenuPalette::primary(menuScheme);
    out.secondary = MenuPalette::secondary(menuScheme);
    out.height = in.height;
    std::vector<MenuElement>& stack = out.elements;

    // The untranslated title serves as the id, for highlighting here and for the comparisons in
    // `perform`; only `text` is localized. Using the translation as the id would break the actions
    // in other languages.
    const auto actionLabel = [&](std::string_view title) {
        MenuElement e;
        e.kind = MenuElementKind::actionRow;
        e.id = std::string(title);
        e.text = localized(title);
        e.font = {13, 400, false};
        e.height = 24;
        e.highlighted = isHighlighted(title);
        e.color = e.highlighted ? MenuPalette::white : out.foreground;
        e.background = e.highlighted ? MenuPalette::highlight : MenuPalette::clear;
        stack.push_back(std::move(e));
    };
    const auto mainWindowActions = [&] {
        actionLabel(showMainWindow);
        actionLabel(settings);
    };
    // Kept as a lambda because the section goes above or below the temperatures, but is the same
    // in both places.
    const auto fanControls = [&] {
        MenuElement header = sectionTitle("Fans", "fan", menuScheme);
        header.kind = MenuElementKind::fanHeader;
        header.height = MenuLayout::fanHeaderHeight;
        stack.push_back(std::move(header));

        MenuElement presets;
        presets.kind = MenuElementKind::presetButtons;
        // Passive needs a reported count of 0. A count that was not reported leaves the buttons to
        // the service, since missing data does not prove that there are no fans.
        presets.passive = in.snapshot.fanCountReported && *in.snapshot.fanCountReported == 0;
        presets.width = FanControlPresetLayout::menuWidth + 8;
        presets.height = 20;
        presets.bottom = 10;
        stack.push_back(std::move(presets));

        // Only marks the place of the notice; no text is decided here.
        MenuElement notice;
        notice.kind = MenuElementKind::fanNotice;
        stack.push_back(std::move(notice));

        for (const FanReading& fan : in.snapshot.fans) {
            MenuElement row;
            row.kind = MenuElementKind::fanRow;
            row.leading = 12;
            row.bottom = 10;
            // `minimumRPM` may be unset; the row is then made without a minimum.
            row.fan = FanMenuRow::make(fan, in.fresh, in.minimumRPM ? in.minimumRPM(fan) : std::nullopt, menuScheme);
            stack.push_back(std::move(row));
        }
        // An empty list has two meanings: with a reported count of 0 the machine is fanless, while
        // no count, or a count of 2 with no readings, means the readings are unavailable.
        if (in.snapshot.fans.empty()) {
            MenuElement none;
            none.kind = MenuElementKind::noFans;
            none.text = localized(in.snapshot.fanCountReported && *in.snapshot.fanCountReported == 0
                                      ? "Fanless Mac · passive cooling"
                                      : "Fan readings unavailable");
            none.font = {12, 400, false};
            none.color = out.secondary;
            none.top = 8;
            none.bottom = 8;
            stack.push_back(std::move(none));
        }
    };

    // With fans above and actions below, the order is fans, temperatures, main window actions,
    // about and help, quit, with dividers between these groups.
    const bool actionsAbove = in.settings.actionsPlacement == MenuPlacement::above;
    const bool fansAbove = in.settings.fanPlacement == MenuPlacement::above;
    if (actionsAbove) {
        mainWindowActions();
        stack.push_back(divider(10, 10));
    }
    if (fansAbove) fanControls();
    stack.push_back(divider(1, 10));
    stack.push_back(sectionTitle("Temperatures", "thermometer.medium", menuScheme));
    // An empty issue list counts as no issue. The message is general and does not show the
    // provider's error.
    if (in.snapshot.error || (in.snapshot.providerIssues && !in.snapshot.providerIssues->empty())) {
        MenuElement notice;
        notice.kind = MenuElementKind::temperatureNotice;
        notice.text = localized("Some temperature readings could not be updated. Use Rescan Sensors to check again.");
        notice.font = {11, 400, false};
        notice.color = out.secondary;
        notice.bottom = 8;
        stack.push_back(std::move(notice));
    }
    for (std::size_t n = 0; n < in.rows.size(); ++n) {
        const MenuTemperatureRow& row = in.rows[n];
        // Compares neighbours only, so the rows must arrive grouped by section. For sections A, A,
        // experimental, the first row has no predecessor and gets no divider, the second matches,
        // and the third gets a short divider and then the experimental title.
        const std::string* previous = n > 0 ? &in.rows[n - 1].section : nullptr;
        if (previous && *previous != row.section) {
            MenuElement group = divider(8, 8);
            group.width = 50;
            group.leading = 14;
            stack.push_back(std::move(group));
        }
        if (row.section == "experimental" && (!previous || *previous != "experimental"))
            stack.push_back(sectionTitle("Experimental Sensors", "thermometer.medium", menuScheme));
        MenuElement e;
        e.kind = MenuElementKind::temperatureRow;
        e.id = row.id;
        e.leading = 12;
        e.height = TemperatureMenuRow::height;
        e.highlighted = isHighlighted(row.id);
        e.background = e.highlighted ? MenuPalette::highlight : MenuPalette::clear;
        e.temperature = TemperatureMenuRow::make(row.sensor, in.fresh, e.highlighted, in.settings.temperatureUnit,
                                                 menuScheme, in.now);
        stack.push_back(std::move(e));
    }
    stack.push_back(divider(10, 10));
    if (!fansAbove) {
        fanControls();
        stack.push_back(divider(10, 10));
    }
    if (!actionsAbove) mainWindowActions();
    stack.push_back(divider(8, 8));
    actionLabel(about);
    actionLabel(helpAndSupport);
    stack.push_back(divider(8, 8));
    actionLabel(quit);
    MenuElement spacer;
    spacer.kind = MenuElementKind::spacer;
    spacer.height = 1;
    stack.push_back(std::move(spacer));
    return out;
}

// Leaving clears the highlight only if that row still holds it. When the pointer moves from A to B
// and the enter event of B arrives first, the late leave event of A changes nothing. Without hover
// tracking both events are ignored.
void FanMenuContent::hoverRow(const std::string& id, bool inside, bool tracksHover) {
    if (!tracksHover) return;
    if (inside) {
        if (hoveredRow_ != id) hoveredRow_ = id;
    } else if (hoveredRow_ && *hoveredRow_ == id) {
        hoveredRow_.reset();
    }
}

// Compares against the untranslated titles that `layout` stores as ids; a title that matches none
// does nothing. `presentation` may be null, in which case there is no panel to close.
void FanMenuContent::perform(std::string_view title, MenuWindowPresentation* presentation, MonitorStore& store,
                             const MenuActions& actions) {
    const auto dismiss = [&] {
        if (presentation) presentation->dismiss();
    };
    // Closes the panel first, so that it is gone before the window opens and the application comes
    // to the front.
    const auto presentWindow = [&](const std::string& identifier) {
        dismiss();
        actions.openWindow(identifier);
        actions.activate();
    };
    if (title == showMainWindow) {
        presentWindow(ui::monitorWindowIdentifier);
    } else if (title == settings) {
        // Same order as `presentWindow`, but through its own callback, because the settings window
        // needs the store.
        dismiss();
        actions.showSettings(store);
        actions.activate();
    } else if (title == about) {
        dismiss();
        actions.showAbout(AboutInfo::current());
        actions.activate();
    } else if (title == helpAndSupport) {
        dismiss();
        // Without a valid address the panel still closes and nothing opens.
        if (std::optional<std::string> url = supportURL()) actions.openURL(*url);
    } else if (title == quit) {
        actions.terminate();
    }
}

AboutInfo AboutInfo::current() {
    return {"Ostrel", MainBundle::infoString("CFBundleShortVersionString").value_or(""),
            localized(FanMenuContent::credits)};
}

// Builds the address, parses it and checks that the host changed nothing but the host part. A host
// of "a/b" would give the path "/b/faq/" and is refused, as is one that brings a query, a fragment
// or user information. An empty host gives nothing. A port is accepted, as it is not among the
// checks.
std::optional<std::string> supportURL(std::string_view host) {
    std::string text = "https://" + std::string(host) + "/faq/";
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (host.empty() || !url.isValid() || url.host().isEmpty() || url.path() != QStringLiteral("/faq/") ||
        url.scheme() != QStringLiteral("https") || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return std::nullopt;
    return text;
}

std::optional<std::string> supportURL() { return supportURL(OSTREL_SUPPORT_HOST); }

// The lambdas capture nothing, so the returned object can be copied and kept freely. Callers that
// need other behaviour can replace single callbacks.
MenuActions MenuActions::standard() {
    MenuActions actions;
    actions.openWindow = [](const std::string& id) { ui::openWindow(id); };
    actions.showSettings = [](MonitorStore& store) { SettingsWindowCoordinator::shared().show(store); };
    actions.showAbout = [](const AboutInfo& about) { showAboutDialog(about); };
    actions.openURL = [](const std::string& url) {
        // A failure to open the page is logged and ends here, so it does not travel up through
        // `perform` into the event handling.
        try {
            workspace::openURL(url);
        } catch (const std::exception& error) {
            // The desktop has no opener: nothing opens, as for an address that is no URL.
            log::system("Ostrel: could not open the support page: %@", {error.what()});
        }
    };
    actions.terminate = [] { QApplication::quit(); };
    actions.activate = [] { ui::activateApplication(); };
    return actions;
}

} // namespace ostrel
