#pragma once

// The monitor window and the settings window of the real application, read from the screen and
// driven with the mouse and keys (fixture: KaltroFixture.hpp). Neither has an accessibility tree of
// its own: their parts are found by colour and by the layout's fixed geometry.
#include "KaltroFixture.hpp"

namespace ostrel {
namespace {

// A screen area as the X server shows it, eight bits per channel.
struct Pixels {
    Geometry area;
    std::string rgb;

    bool valid() const { return area.width > 0 && rgb.size() == std::size_t(area.width) * area.height * 3; }
    // Channels of the pixel at (x, y) within the area.
    int red(int x, int y) const { return channel(x, y, 0); }
    int green(int x, int y) const { return channel(x, y, 1); }
    int blue(int x, int y) const { return channel(x, y, 2); }
    // A pixel that differs from the background, which is near white or near black in either look.
    bool ink(int x, int y, int background) const {
        return std::abs(red(x, y) - background) + std::abs(green(x, y) - background) + std::abs(blue(x, y) - background) >
               90;
    }

private:
    int channel(int x, int y, int index) const {
        return static_cast<unsigned char>(rgb[(std::size_t(y) * area.width + x) * 3 + index]);
    }
};

// Places in the settings window, from its top left (the layout is fixed: the font, the tab strip,
// the row column and the rule-list padding do not change).
struct Spot {
    int x, y;
};

class KaltroWindows : public KaltroSystem {
protected:
    // Kaltro in normal mode, on the simulated Mac started already or one of `osVersion`; the monitor
    // window's id once it shows.
    std::string startWithWindow(const std::string& osVersion = "") {
        storeSettings([](OstrelSettings& settings) { settings.runMode = AppRunMode::normal; });
        if (!machine_) startMachine(osVersion);
        startDisplay(true);
        startKaltro();
        std::string id;
        eventually([&] { return !(id = monitorWindow()).empty(); });
        return id;
    }

    // A window's own area on the screen, inside the window manager's frame. (xdotool's geometry of a
    // framed window counts the frame's offset twice.)
    Geometry area(const std::string& id) {
        Geometry g;
        std::istringstream lines(x({"/usr/bin/xwininfo", "-id", id}));
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = line.substr(0, colon);
            const int value = std::atoi(line.c_str() + colon + 1);
            if (key.ends_with("Absolute upper-left X")) g.x = value;
            if (key.ends_with("Absolute upper-left Y")) g.y = value;
            if (key.ends_with("Width")) g.width = value;
            if (key.ends_with("Height")) g.height = value;
        }
        return g;
    }

    Pixels grab(const Geometry& area) {
        const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                                 std::to_string(area.x) + "+" + std::to_string(area.y);
        return {area, run({"/usr/bin/import", "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"}).output};
    }

    // The header bands of the monitor window's content, top to bottom (the temperatures, the fans and
    // the diagnostics): rows of the header colour, white 0.88 (0.25 in the dark look), at least 30
    // high, along the content's right edge.
    static std::vector<std::pair<int, int>> headerBands(const Pixels& shot) {
        std::vector<std::pair<int, int>> bands;
        const int probe = shot.area.width - 3;
        int start = -1;
        for (int y = 0; y <= shot.area.height; ++y) {
            const int level = y < shot.area.height ? shot.red(probe, y) : -1;
            const bool header =
                (level == 224 || level == 64) && shot.green(probe, y) == level && shot.blue(probe, y) == level;
            if (header && start < 0) start = y;
            if (!header && start >= 0) {
                if (y - start >= 30) bands.emplace_back(start, y);
                start = -1;
            }
        }
        return bands;
    }

    // The chosen preset of the monitor window's preset row on the screen: the one filled with the
    // accent blue, as right of the sidebar nothing else is.
    std::optional<Geometry> chosenPreset(const std::string& id) {
        const Geometry window = area(id);
        const Pixels shot = grab(window);
        if (!shot.valid()) return std::nullopt;
        int left = window.width, right = -1, top = window.height, bottom = -1;
        for (int y = 0; y < window.height; ++y)
            for (int x = 200; x < window.width; ++x)
                if (shot.blue(x, y) > 200 && shot.red(x, y) < 60 && shot.green(x, y) > 90 && shot.green(x, y) < 160) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        if (right < 0) return std::nullopt;
        return Geometry{window.x + left, window.y + top, right - left + 1, bottom - top + 1};
    }
    // The orange of the notice beside the preset row ("Fan control is off…"), which goes once the
    // daemon has answered and the row takes picks; -1 while the content is not drawn.
    int fanNotice(const std::string& id) {
        const Pixels shot = grab(area(id));
        const std::vector<std::pair<int, int>> bands = shot.valid() ? headerBands(shot) : decltype(bands){};
        if (bands.size() < 2) return -1;
        int orange = 0;
        for (int y = bands[1].first; y < bands[1].second; ++y)
            for (int x = 200; x < shot.area.width; ++x)
                orange +=
                    shot.red(x, y) > 200 && shot.green(x, y) > 100 && shot.green(x, y) < 190 && shot.blue(x, y) < 80;
        return orange;
    }
    // Picks the preset `steps` right of `chosen` (the chosen one as chosenPreset found it) in window
    // `id` until `took`: a click gives the chosen one the focus, Tab moves on and space picks. A send
    // again starts from the same button, whatever a half-lost one picked.
    bool pickPreset(const std::string& id, const Geometry& chosen, int steps, const std::function<bool()>& took) {
        std::vector<std::string> keys{"/usr/bin/xdotool", "key", "--delay", "100"};
        for (int step = 0; step < steps; ++step) keys.push_back("Tab");
        keys.push_back("space");
        return sendUntil(
            [&] {
                clickAt(chosen.x + chosen.width / 2, chosen.y + chosen.height / 2);
                x(keys);
            },
            took, [&] { return holdsFocus(id); });
    }

    // The settings document as the application saved it in the user's defaults file.
    static OstrelSettings savedSettings() {
        const fs::path file = home / ".config" / (std::string(FanControlIdentity::app) + ".json");
        try {
            const std::string encoded =
                json::parse(readFile(file)).at(std::string(SettingsStore::settingsKey)).at("data");
            static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string document;
            int bits = 0, buffer = 0;
            for (char c : encoded) {
                const auto value = digits.find(c);
                if (value == std::string::npos) continue;
                buffer = (buffer << 6) | static_cast<int>(value);
                if ((bits += 6) >= 8) document += static_cast<char>((buffer >> (bits -= 8)) & 0xFF);
            }
            return OstrelSettings::fromJson(json::parse(document));
        } catch (const std::exception&) {
            return {};
        }
    }

    std::string windowNamed(const std::string& name) {
        for (const std::string& id : visibleWindows())
            if (x({"/usr/bin/xdotool", "getwindowname", id}) == name) return id;
        return {};
    }

    // Ctrl+, in the monitor window: the window opens on the Application tab, active and settled.
    void openSettings() {
        std::string monitor;
        ASSERT_TRUE(eventually([&] { return !(monitor = windowNamed("Ostrel")).empty(); })) << kaltroLog();
        ASSERT_TRUE(sendUntil(
            [&] {
                x({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+comma"});
            },
            [&] { return !(settings_ = windowNamed("Settings")).empty(); }, [&] { return holdsFocus(monitor); }))
            << kaltroLog();
        ASSERT_TRUE(eventually([&] { return holdsFocus(settings_); })) << kaltroLog();
        ASSERT_TRUE(settled(settings_)) << kaltroLog();
    }
    void openFanTab() {
        openSettings();
        changeView([&] { click(fanTab()); });
    }

    // Does `action` in the settled settings window until the window shows its outcome: a picture other
    // than before that holds over two looks. It is done again only while the window shows what it did.
    void changeView(const std::function<void()>& action) {
        ASSERT_TRUE(settled(settings_)) << kaltroLog();
        const std::string before = picture(settings_);
        std::string last;
        ASSERT_TRUE(sendUntil(
            action,
            [&] {
                const std::string now = picture(settings_);
                const bool steady = !now.empty() && now != before && now == last;
                last = now;
                return steady;
            },
            [&] { return picture(settings_) == before; }))
            << kaltroLog();
    }

    // What the Fan tab edits, as saved.
    static auto fanSettings() {
        const OstrelSettings saved = savedSettings();
        return std::make_tuple(saved.adapterRules, saved.batteryRules, saved.fanRampSeconds);
    }
    // Does `edit` until `took` holds of what the application saved; again only while what the Fan tab
    // edits is saved as before.
    bool edit(const std::function<void()>& edit, const std::function<bool()>& took) {
        const auto before = fanSettings();
        return sendUntil(edit, took, [&] { return fanSettings() == before; });
    }
    // Picks the entry whose title starts with `text` from the pop-up under `spot` until `took`. The
    // pop-up takes the keys once it has settled; Return closes it, and one left open by lost keys
    // takes them again.
    bool choose(Spot spot, const std::string& text, const std::function<bool()>& took) {
        const std::vector<std::string> windows = visibleWindows();
        return edit(
            [&] {
                if (shownSince(windows).empty() && openWindow([&] { click(spot); }).empty()) return;
                type(text);
                keys({"Return"});
            },
            took);
    }
    // Types `text` into the rule line's limit at `spot` until `took`: the field's text replaced, and
    // Tab to leave it, which commits it.
    bool typeLimit(Spot spot, const std::string& text, const std::function<bool()>& took) {
        return edit(
            [&] {
                click(spot);
                keys({"ctrl+a"});
                type(text);
                keys({"Tab"});
            },
            took);
    }

    Spot fanTab() {
        const Geometry window = geometry(settings_);
        // Eight tabs centred in the strip; the Fan tab is the sixth.
        return {window.width / 2 + fanTabFromCentre, 26};
    }

    void click(Spot spot) {
        const Geometry window = geometry(settings_);
        clickAt(window.x + spot.x, window.y + spot.y + (olderLine_ ? menuBarHeight : 0));
    }
    void keys(std::vector<std::string> names) {
        for (std::string& name : names) {
            x({"/usr/bin/xdotool", "key", "--clearmodifiers", name});
            std::this_thread::sleep_for(150ms);
        }
    }
    void type(const std::string& text) { x({"/usr/bin/xdotool", "type", "--delay", "60", text}); }

    // From the fixed layout (see Spot). The rule list is 180 high with 12 px of padding and lines 24
    // high; "+" scrolls a list longer than that to its new last line, which then ends 12 px above the
    // list's bottom.
    static constexpr int fanTabFromCentre = 139;
    // On the AppKit path the window carries the application's menu bar above it all.
    static constexpr int menuBarHeight = 19;
    static constexpr Spot batterySegment{609, 107};
    static constexpr Spot firstPercentage{399, 155};
    static constexpr Spot firstThreshold{741, 155};
    static constexpr Spot firstRemove{803, 155};
    static constexpr Spot addedThreshold{741, firstThreshold.y + 180 - 2 * 12 - 24};
    static constexpr Spot addButton{216, 334};
    static constexpr Spot rampSlider{509, 444};
    static constexpr Spot resetButton{449, 581};
    std::string settings_;
};

} // namespace
} // namespace ostrel
