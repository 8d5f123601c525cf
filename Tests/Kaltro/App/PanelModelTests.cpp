// The menu panel's content without a display: the order of its sections, the temperature groups,
// the fan section's texts, theme and scheme, hover, the rows, the backdrop and the preview's scheme.
#include "Kaltro/Core/SystemColors.hpp"
#include "Kaltro/MenuBar/FanMenuContent.hpp"
#include "Kaltro/MenuBar/MenuAppearancePreview.hpp"
#include "Kaltro/MenuBar/MenuPalette.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

// A fixed time rather than the clock's, so that ages such as now - 4s come out the same on every
// run.
const Date now = Date{} + 800000000s;

// The defaults give a valid reading of age zero, with the key doubling as the name. Tests of held
// readings pass the last two arguments.
SensorReading sensor(std::string key, std::optional<double> celsius, ReadingQuality quality = ReadingQuality::valid,
                     Date sampledAt = now) {
    SensorReading r;
    r.key = key;
    r.name = key;
    r.celsius = celsius;
    r.quality = quality;
    r.sampledAt = sampledAt;
    return r;
}

// The section string is what the layout groups by; the id comes back in the outline as "row Tp01".
// The 50 degrees lie well below 90, where the value's colour starts to change.
MenuTemperatureRow row(std::string id, std::string section) { return {id, section, sensor(id, 50)}; }

// The smallest input that fills each section: one fan and one temperature row. It is returned by
// value, so a test can change its copy freely.
MenuInputs inputs() {
    MenuInputs in;
    in.now = now;
    in.fresh = true;
    FanReading fan;
    fan.id = 0;
    fan.name = "Left Side";
    in.snapshot.fans = {fan};
    in.rows = {row("Tp01", "cpu")};
    return in;
}

// The stack as short words: the fan section as one "fans", dividers with their padding.
std::vector<std::string> outline(const MenuLayout& layout) {
    std::vector<std::string> words;
    for (const MenuElement& e : layout.elements) {
        switch (e.kind) {
        case MenuElementKind::divider:
            // A positive width marks a divider between temperature groups, any other a divider
            // between sections. The paddings are cut to whole numbers, so a change from 8 to 8.5
            // would not show up here.
            words.push_back((e.width > 0 ? "group " : "divider ") + std::to_string(int(e.top)) + "/" +
                            std::to_string(int(e.bottom)));
            break;
        case MenuElementKind::fanHeader: words.push_back("fans"); break;
        case MenuElementKind::sectionTitle:
        case MenuElementKind::actionRow:
        case MenuElementKind::noFans:
        case MenuElementKind::temperatureNotice: words.push_back(e.text); break;
        case MenuElementKind::temperatureRow: words.push_back("row " + e.id); break;
        case MenuElementKind::spacer: words.push_back("spacer"); break;
        // The remaining fan elements, such as rows and preset buttons, are dropped, which leaves
        // the header as the one word for the section. A new kind of element lands here too and
        // stays unseen until it gets its own case.
        default: break;
        }
    }
    return words;
}

// Runs through the four combinations of the two placements, each relative to the temperatures. The
// expected lists also pin the dividers, since every section brings its own.
TEST(MenuContentTest, PlacementsOrderTheSections) {
    struct Case {
        MenuPlacement fans, actions;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> footer{"divider 8/8", "About", "Help & Support", "divider 8/8", "Quit", "spacer"};
    // Takes the list by value, so it can append the footer, which is the same for all placements,
    // and hand the result back.
    const auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), footer.begin(), footer.end());
        return head;
    };
    // A 1/10 divider comes before the title "Temperatures" and a 10/10 one after its rows. Actions
    // placed above and fans placed below are each followed by a 10/10 divider as well.
    // Neighbouring dividers are not merged: with the fans below and the actions above, "Settings…"
    // is followed by 10/10 and then 1/10, and the fans by 10/10 and then the footer's 8/8.
    const std::vector<Case> cases{
        {MenuPlacement::above, MenuPlacement::below,
         with({"fans", "divider 1/10", "Temperatures", "row Tp01", "divider 10/10", "Show Main Window", "Settings…"})},
        {MenuPlacement::below, MenuPlacement::above,
         with({"Show Main Window", "Settings…", "divider 10/10", "divider 1/10", "Temperatures", "row Tp01",
               "divider 10/10", "fans", "divider 10/10"})},
        {MenuPlacement::below, MenuPlacement::below,
         with({"divider 1/10", "Temperatures", "row Tp01", "divider 10/10", "fans", "divider 10/10", "Show Main Window",
               "Settings…"})},
        {MenuPlacement::above, MenuPlacement::above,
         with({"Show Main Window", "Settings…", "divider 10/10", "fans", "divider 1/10", "Temperatures", "row Tp01",
               "divider 10/10"})},
    };
    for (const Case& c : cases) {
        MenuInputs in = inputs();
        in.settings.fanPlacement = c.fans;
        in.settings.actionsPlacement = c.actions;
        EXPECT_EQ(outline(FanMenuContent().layout(in)), c.expected)
            << "fans " << rawValue(c.fans) << ", actions " << rawValue(c.actions);
    }
}

TEST(MenuContentTest, GroupDividersExperimentalTitleAndNotice) {
    MenuInputs in = inputs();
    // These placements put the temperatures between the actions and the fans, so the section has a
    // known end: its own 10/10 divider.
    in.settings.actionsPlacement = MenuPlacement::above;
    in.settings.fanPlacement = MenuPlacement::below;
    // Lays the panel out anew on each call, because `in` is captured by reference and changes
    // between the checks.
    const auto temperatures = [&] {
        std::vector<std::string> all = outline(FanMenuContent().layout(in));
        auto first = std::find(all.begin(), all.end(), "Temperatures");
        // The search starts at the title. From the beginning it would stop at the 10/10 divider
        // that closes the actions.
        auto last = std::find(first, all.end(), "divider 10/10");
        return std::vector<std::string>(first + 1, last);
    };
    // A group divider goes wherever the section differs from that of the row before: none between
    // a and b, one between b and c, one between c and d. Only the experimental group adds a title,
    // once, ahead of its first row.
    in.rows = {row("a", "cpu"), row("b", "cpu"), row("c", "gpu"), row("d", "experimental"), row("e", "experimental")};
    EXPECT_EQ(temperatures(), (std::vector<std::string>{"row a", "row b", "group 8/8", "row c", "group 8/8",
                                                        "Experimental Sensors", "row d", "row e"}));
    // Rows keep the order they are given in. With nothing before it, the experimental group gets
    // its title but no divider, and the cpu row after it gets the divider.
    in.rows = {row("d", "experimental"), row("a", "cpu")};
    EXPECT_EQ(temperatures(), (std::vector<std::string>{"Experimental Sensors", "row d", "group 8/8", "row a"}));
    // No rows and no notice: the closing divider follows the title directly.
    in.rows.clear();
    EXPECT_TRUE(temperatures().empty());

    const std::string notice = "Some temperature readings could not be updated. Use Rescan Sensors to check again.";
    in.snapshot.providerIssues = std::vector<std::string>{};
    EXPECT_TRUE(temperatures().empty()) << "an empty issue list is no issue";
    // One named provider is enough for the notice, and it appears even without rows. The
    // provider's name is not part of the text.
    in.snapshot.providerIssues = std::vector<std::string>{"HID"};
    EXPECT_EQ(temperatures(), std::vector<std::string>{notice});
    // With the issues cleared, the error alone must bring up the same notice. It stands before the
    // rows and does not replace them.
    in.snapshot.providerIssues.reset();
    in.snapshot.error = "no reader";
    in.rows = {row("a", "cpu")};
    EXPECT_EQ(temperatures(), (std::vector<std::string>{notice, "row a"}));
}

// Only a reported count of zero means a Mac without fans. A missing count, or a count of 2 with no
// fan in the snapshot, means that the readings are missing, and the presets must then not be shown
// as passive.
TEST(MenuContentTest, NoFansTextAndPassivePresets) {
    struct Case {
        std::optional<int> reported;
        std::string text;
        bool passive;
    };
    for (const Case& c : std::vector<Case>{{0, "Fanless Mac · passive cooling", true},
                                           {std::nullopt, "Fan readings unavailable", false},
                                           {2, "Fan readings unavailable", false}}) {
        MenuInputs in = inputs();
        in.snapshot.fans.clear();
        in.snapshot.fanCountReported = c.reported;
        MenuLayout layout = FanMenuContent().layout(in);
        // Gives the first element of a kind, or end() if the layout has none. The noFans element
        // is therefore asserted before its text is read.
        auto find = [&](MenuElementKind kind) {
            return std::find_if(layout.elements.begin(), layout.elements.end(),
                                [&](const MenuElement& e) { return e.kind == kind; });
        };
        ASSERT_NE(find(MenuElementKind::noFans), layout.elements.end());
        EXPECT_EQ(find(MenuElementKind::noFans)->text, c.text);
        EXPECT_EQ(find(MenuElementKind::presetButtons)->passive, c.passive);
        EXPECT_EQ(find(MenuElementKind::fanRow), layout.elements.end());
    }
}

TEST(MenuContentTest, ThemeSchemeAndForcedScheme) {
    struct Case {
        const char* mode;
        const char* light;
        const char* dark;
        bool systemDark;
        std::optional<bool> preview;
        MenuAppearance theme;
        ColorScheme scheme;
        std::optional<ColorScheme> forced;
    };
    const auto D = ColorScheme::dark;
    const auto L = ColorScheme::light;
    // The mode, or the preview if given, decides between light and dark, and that picks which of
    // the two theme names counts. In the third row the mode "dark" selects graphite on a light
    // system. In the fourth the preview's true gives dark although the system is light. Only the
    // theme `system` in automatic mode without a preview leaves the forced scheme empty, so that
    // the panel follows the system.
    const std::vector<Case> cases{
        {"automatic", "system", "system", true, std::nullopt, MenuAppearance::system, D, std::nullopt},
        {"automatic", "system", "system", false, std::nullopt, MenuAppearance::system, L, std::nullopt},
        {"dark", "milkGlass", "graphite", false, std::nullopt, MenuAppearance::graphite, D, D},
        {"automatic", "system", "system", false, true, MenuAppearance::system, D, D},
        {"light", "system", "system", true, std::nullopt, MenuAppearance::system, L, L},
        // Any theme but `system` forces its own scheme.
        {"automatic", "iceBlue", "graphite", false, std::nullopt, MenuAppearance::iceBlue, L, L},
        {"automatic", "iceBlue", "graphite", true, std::nullopt, MenuAppearance::graphite, D, D},
    };
    for (const Case& c : cases) {
        OstrelSettings settings;
        settings.menuAppearanceModeID = c.mode;
        settings.lightMenuAppearanceID = c.light;
        settings.darkMenuAppearanceID = c.dark;
        MenuTheme theme = MenuTheme::make(settings, c.systemDark, c.preview);
        EXPECT_EQ(theme, (MenuTheme{c.theme, c.scheme, c.forced}))
            << c.mode << " " << c.light << "/" << c.dark << " systemDark " << c.systemDark;
    }
    // The settings stay at their defaults here, and the text colour still changes with systemDark,
    // so the defaults follow the system.
    MenuInputs in = inputs();
    in.systemDark = true;
    EXPECT_EQ(FanMenuContent().layout(in).foreground, MenuPalette::rgb(227, 227, 227));
    in.systemDark = false;
    EXPECT_EQ(FanMenuContent().layout(in).foreground, MenuPalette::rgb(25, 28, 33));
}

TEST(MenuContentTest, HoverKeepsTheRowThePointerMovedTo) {
    FanMenuContent content;
    content.hoverRow("A", true);
    content.hoverRow("B", true);  // B's enter comes first
    // An exit clears the hover only if it names the row that is hovered now. Without that check,
    // moving from A to B would end with no row highlighted.
    content.hoverRow("A", false); // A's late exit
    EXPECT_EQ(content.hoveredRow(), "B");
    // With the third argument false the event is dropped, and B stays hovered.
    content.hoverRow("C", true, false); // tracking off
    EXPECT_EQ(content.hoveredRow(), "B");
    content.hoverRow("B", false);
    EXPECT_FALSE(content.hoveredRow());

    // Only the hovered row is highlighted: white text on the highlight colour.
    content.hoverRow("Quit", true);
    // The hover is kept in the content object, not in the inputs, so the layout has to come from
    // this same object.
    MenuLayout layout = content.layout(inputs());
    for (const MenuElement& e : layout.elements) {
        if (e.kind != MenuElementKind::actionRow) continue;
        bool quit = e.id == "Quit";
        EXPECT_EQ(e.highlighted, quit) << e.id;
        EXPECT_EQ(e.background, quit ? MenuPalette::highlight : MenuPalette::clear) << e.id;
        EXPECT_EQ(e.color, quit ? MenuPalette::white : layout.foreground) << e.id;
    }
    // Without this, the row hovered last would still be highlighted when the panel appears again.
    content.disappear();
    EXPECT_FALSE(content.hoveredRow());
}

// A height given first is used as it is, here 600. Without it, 8 is taken off the second value:
// 875 gives 867, and 9 gives 1. With neither, the height is 812.
TEST(MenuContentTest, ContentHeight) {
    EXPECT_EQ(FanMenuContent::contentHeight(600, 875), 600);
    EXPECT_EQ(FanMenuContent::contentHeight(std::nullopt, 875), 867);
    EXPECT_EQ(FanMenuContent::contentHeight(std::nullopt, 9), 1);
    EXPECT_EQ(FanMenuContent::contentHeight(std::nullopt, std::nullopt), 812);
}

TEST(MenuContentTest, SupportAddress) {
    EXPECT_EQ(supportURL(), "https://www.example.com/faq/");
    EXPECT_EQ(supportURL("support.example.org"), "https://support.example.org/faq/");
    for (const char* host : {"", "two words", "evil.example/x?", "user@example.com", "example.com#", "[::1"})
        EXPECT_FALSE(supportURL(host)) << host;
}

// The target of 2000 is there so that a stale row can be seen to hide it: the help text below must
// show a dash although the reading has a value.
FanReading fanOf(std::optional<double> actual, std::optional<double> maximum) {
    FanReading f;
    f.name = "Left Side";
    f.actualRPM = actual;
    f.maximumRPM = maximum;
    f.targetRPM = 2000;
    f.modeRaw = 0;
    return f;
}

TEST(MenuRowsTest, FanRows) {
    const auto dark = ColorScheme::dark;
    const auto standard = [](const SystemColors::Pair& pair) { return MenuPalette::rgba(pair.dark); };
    struct Case {
        FanReading fan;
        bool fresh;
        std::string speed;
        std::optional<double> fill;
        Rgba color;
    };
    // The fill is the actual speed divided by the maximum: 1850 / 5000 = 0.37, shown as 37%. The
    // bar is green at 37%, yellow at 78% and red at 90%; the exact limits between them are not
    // pinned here. Without a maximum there is no share and no bar. A reading that is not fresh
    // loses its speed as well, even though both numbers are known.
    const std::vector<Case> cases{
        {fanOf(1850, 5000), true, "1850 RPM · 37%", 0.37, standard(SystemColors::green)},
        {fanOf(3900, 5000), true, "3900 RPM · 78%", 0.78, standard(SystemColors::yellow)},
        {fanOf(4500, 5000), true, "4500 RPM · 90%", 0.9, standard(SystemColors::red)},
        {fanOf(1850, std::nullopt), true, "1850 RPM", std::nullopt, {}},
        {fanOf(1850, 5000), false, "— RPM", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        FanMenuRow row = FanMenuRow::make(c.fan, c.fresh, 1200, dark);
        EXPECT_EQ(row.speedLine, c.speed);
        // Stops before the optional is read if only one side has a fill. The colour is compared
        // only for rows with a bar; the empty colours in the table are mere fillers.
        ASSERT_EQ(row.fill.has_value(), c.fill.has_value()) << c.speed;
        if (c.fill) {
            EXPECT_NEAR(*row.fill, *c.fill, 1e-9);
            EXPECT_EQ(row.fillColor, c.color) << c.speed;
        }
    }
    FanMenuRow stale = FanMenuRow::make(fanOf(1850, 5000), false, 1200, dark);
    // Staleness hides what was measured or requested, but not the limits: the range and the
    // minimum of 1200, which is the third argument, stay readable.
    EXPECT_NE(stale.help.find("\nSpeed range: 0–5000 RPM\nTarget: — RPM\nMinimum fan speed: 1200 RPM"), std::string::npos)
        << stale.help;
}

TEST(MenuRowsTest, TemperatureRows) {
    const auto standard = [](const SystemColors::Pair& pair, ColorScheme s) {
        return MenuPalette::rgba(pair.resolved(s == ColorScheme::dark));
    };
    struct Case {
        double celsius;
        ColorScheme scheme;
        Rgba color;
    };
    // The limits belong to the hotter side: 89.9 still has the plain text colour of its scheme, 90
    // is orange and 100 is red.
    for (const Case& c : std::vector<Case>{
             {89.9, ColorScheme::dark, MenuPalette::white},
             {89.9, ColorScheme::light, MenuPalette::rgb(25, 28, 33)},
             {90, ColorScheme::light, standard(SystemColors::orange, ColorScheme::light)},
             {100, ColorScheme::dark, standard(SystemColors::red, ColorScheme::dark)},
         }) {
        // The colour is decided in Celsius whatever the unit shown. 89.9 °C is about 193.8 °F;
        // compared as a Fahrenheit number it would be far beyond both limits and turn red.
        for (TemperatureUnit unit : {TemperatureUnit::celsius, TemperatureUnit::fahrenheit}) {
            TemperatureMenuRow row = TemperatureMenuRow::make(sensor("T", c.celsius), true, false, unit, c.scheme, now);
            EXPECT_EQ(row.valueColor, c.color) << c.celsius << " unit " << static_cast<int>(unit);
            EXPECT_EQ(row.value, text(unit, c.celsius, false));
        }
    }
    // The third argument marks the row as highlighted. White then replaces the red that 100
    // degrees would otherwise give, and the name turns white too.
    TemperatureMenuRow hot =
        TemperatureMenuRow::make(sensor("T", 100), true, true, TemperatureUnit::celsius, ColorScheme::light, now);
    EXPECT_EQ(hot.valueColor, MenuPalette::white);
    EXPECT_EQ(hot.nameColor, MenuPalette::white);
    EXPECT_EQ(hot.value, "100°C");

    // Held readings: the mark for 4 s, the dash after 10 s; not fresh: the dash in grey.
    TemperatureMenuRow held = TemperatureMenuRow::make(sensor("T", 61, ReadingQuality::cached, now - 4s), true, false,
                                                       TemperatureUnit::celsius, ColorScheme::dark, now);
    EXPECT_EQ(held.value, "61°C");
    ASSERT_TRUE(held.heldNotice);
    EXPECT_NE(held.heldNotice->find("4 seconds"), std::string::npos) << *held.heldNotice;
    // At 11 s the reading is past the limit, so the value and the notice about its age both go. A
    // notice beside a dash would describe a number that is no longer shown.
    TemperatureMenuRow old = TemperatureMenuRow::make(sensor("T", 61, ReadingQuality::cached, now - 11s), true, false,
                                                      TemperatureUnit::celsius, ColorScheme::dark, now);
    EXPECT_EQ(old.value, "—");
    EXPECT_FALSE(old.heldNotice);
    EXPECT_EQ(old.valueColor, MenuPalette::secondary(ColorScheme::dark));
    // This reading is valid and of age zero; the missing freshness of the whole snapshot alone
    // turns it into a dash.
    TemperatureMenuRow stale =
        TemperatureMenuRow::make(sensor("T", 61), false, false, TemperatureUnit::celsius, ColorScheme::light, now);
    EXPECT_EQ(stale.value, "—");
    EXPECT_EQ(stale.valueColor, MenuPalette::rgb(82, 88, 96));
}

TEST(MenuBackdropTest, ParametersPerThemeAndForcedScheme) {
    struct Case {
        MenuAppearance theme;
        std::optional<ColorScheme> forced;
        bool configures;
        std::optional<NativeAppearance> appearance;
        MenuMaterial material;
        MenuBlendingMode blending;
    };
    const auto behind = MenuBlendingMode::behindWindow;
    // A forced scheme decides the native appearance; without one the theme does, and `system`
    // leaves it open. So milkGlass is aqua by itself and darkAqua when forced to dark. The
    // material depends on the theme alone: menu for `system`, popover for the others. The last row
    // is the one with `configures` false, and it alone blends within the window.
    const std::vector<Case> cases{
        {MenuAppearance::system, std::nullopt, true, std::nullopt, MenuMaterial::menu, behind},
        {MenuAppearance::milkGlass, std::nullopt, true, NativeAppearance::aqua, MenuMaterial::popover, behind},
        {MenuAppearance::graphite, std::nullopt, true, NativeAppearance::darkAqua, MenuMaterial::popover, behind},
        {MenuAppearance::milkGlass, ColorScheme::dark, true, NativeAppearance::darkAqua, MenuMaterial::popover, behind},
        {MenuAppearance::system, ColorScheme::light, true, NativeAppearance::aqua, MenuMaterial::menu, behind},
        {MenuAppearance::obsidian, std::nullopt, false, NativeAppearance::darkAqua, MenuMaterial::popover,
         MenuBlendingMode::withinWindow},
    };
    for (const Case& c : cases) {
        NativeMenuBackdrop b = NativeMenuBackdrop::make(c.theme, c.forced, c.configures, false, false);
        EXPECT_EQ(b.appearance, c.appearance) << rawValue(c.theme);
        EXPECT_EQ(b.material, c.material) << rawValue(c.theme);
        EXPECT_EQ(b.blending, c.blending) << rawValue(c.theme);
        EXPECT_TRUE(b.active);
        EXPECT_FALSE(b.emphasized);
    }
    // A forced dark scheme keeps the light theme's surface.
    NativeMenuBackdrop forced =
        NativeMenuBackdrop::make(MenuAppearance::milkGlass, ColorScheme::dark, true, false, false);
    EXPECT_EQ(forced.tint(ColorScheme::light), (Rgba{246 / 255.0, 248 / 255.0, 250 / 255.0, 0.68}));
    // Reduced transparency and increased contrast decide the opacity.
    EXPECT_EQ(NativeMenuBackdrop::make(MenuAppearance::smokeGlass, std::nullopt, true, true, false).tintOpacity, 1.0);
    // Reduced transparency makes the tint fully opaque, while increased contrast alone stops at
    // 0.96.
    EXPECT_EQ(NativeMenuBackdrop::make(MenuAppearance::smokeGlass, std::nullopt, true, false, true).tintOpacity, 0.96);
    // `system` has no surface: the window background of the scheme it ends up in.
    NativeMenuBackdrop system = NativeMenuBackdrop::make(MenuAppearance::system, std::nullopt, true, true, false);
    EXPECT_EQ(system.tint(ColorScheme::dark), NativeMenuBackdrop::windowBackground(ColorScheme::dark));
}

TEST(MenuAppearancePreviewTest, SchemeTextAndIdentifiers) {
    struct Case {
        MenuAppearance theme;
        ColorScheme surroundings;
        ColorScheme scheme;
    };
    // Only `system` takes the scheme of its surroundings. The other themes bring their own, so
    // graphite is previewed dark in a light window and milkGlass light in a dark one.
    for (const Case& c : std::vector<Case>{{MenuAppearance::system, ColorScheme::dark, ColorScheme::dark},
                                           {MenuAppearance::system, ColorScheme::light, ColorScheme::light},
                                           {MenuAppearance::graphite, ColorScheme::light, ColorScheme::dark},
                                           {MenuAppearance::milkGlass, ColorScheme::dark, ColorScheme::light}})
        EXPECT_EQ(MenuAppearancePreview::scheme(c.theme, c.surroundings), c.scheme) << rawValue(c.theme);
    EXPECT_EQ(MenuAppearancePreview::textColor(ColorScheme::dark), MenuPalette::white);
    // Close to the panel's light foreground rgb(25, 28, 33) but not equal to it: 25 / 255 is about
    // 0.098, not 0.10.
    EXPECT_EQ(MenuAppearancePreview::textColor(ColorScheme::light), (Rgba{0.10, 0.11, 0.13, 1}));
    EXPECT_EQ(MenuAppearancePreview::accessibilityLabel(MenuAppearance::milkGlass),
              "Menu appearance preview: Milk Glass. Example readings.");

    // The settings hold themes as these strings, so the match is exact: case, inner spaces and a
    // trailing space all count. Unknown text gives an empty result and not a default theme.
    EXPECT_EQ(fromRawValue<MenuAppearance>("milkGlass"), MenuAppearance::milkGlass);
    for (const char* text : {"MilkGlass", "milkglass", "milk Glass", "milkGlass ", ""})
        EXPECT_FALSE(fromRawValue<MenuAppearance>(text)) << '"' << text << '"';
}

} // namespace
} // namespace ostrel::testing
