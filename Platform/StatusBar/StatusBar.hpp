#pragma once

// The status bar: the application's item in the desktop's top bar and the button that item carries.
//
// Two hosts, chosen once when the bar is first used:
// - the strip: a small frameless dock window at the top-right corner of the primary screen, exactly
//   as wide as the item's image and 24 px high, which draws the image and is itself the button
//   (known geometry, real clicks);
// - the tray: a tray icon, where the desktop has a tray; the image is the icon, the status texts are
//   its tooltip, the icon's geometry (when the tray tells it) is the button's rectangle.
// The tray is taken when a tray host answers, else the strip; OSTREL_STATUS_ITEM=strip|tray
// overrides the choice. A tray asked for where none answers would leave the application without an
// item, unreachable in the background run mode: the strip is shown then, and a line on standard
// error says why.
//
// Rectangles are in bottom-left screen coordinates (ScreenGeometry.hpp).
//
// Main thread only.

#include "Platform/StatusBar/EventMonitors.hpp"
#include "Platform/StatusBar/ScreenGeometry.hpp"

#include <QImage>
#include <QString>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

class QWindow;

namespace ostrel::platform {

inline constexpr double NSVariableStatusItemLength = -1;

// The item's button: its image, texts and action, where it is and whether it can be seen.
class StatusBarButton {
public:
    virtual ~StatusBarButton() = default;

    virtual void setImage(const QImage& image) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setAccessibilityLabel(const QString& label) = 0;
    // Run by a click on the button, after the local event monitors let the click through.
    virtual void setAction(std::function<void()> action) = 0;
    // Runs the action as a click would (without the event monitors).
    virtual void performClick() = 0;

    virtual bool isHidden() const = 0;
    // Whether the button lies in a window of its own (the strip) or a place the host reports (the
    // tray icon's geometry), and whether that is shown.
    virtual bool hasWindow() const = 0;
    virtual bool windowVisible() const = 0;
    // The Qt window of the button, for matching events against it; none for a tray icon.
    virtual QWindow* window() const = 0;
    // The button's rectangle on the screen; nothing without a window.
    virtual std::optional<Rect> frameOnScreen() const = 0;
    // The screen that shows the button's window; nothing when unknown.
    virtual std::optional<ScreenFrames> windowScreen() const = 0;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // False once removed from the bar.
    virtual bool isVisible() const = 0;
    // The host's button; nullptr when the item has none.
    virtual StatusBarButton* button() = 0;
    // Takes the item off the bar.
    virtual void remove() = 0;
};

enum class StatusBarHost { strip, tray };

// The host: the strip when OSTREL_STATUS_ITEM's value names it, else the tray when one answers. A tray
// named there that does not answer is reported on `notices`, one line. `trayAnswers` is asked only
// when the value does not name the strip: asking may go over the session bus.
StatusBarHost chooseStatusBarHost(const char* environmentValue, const std::function<bool()>& trayAnswers,
                                  std::ostream& notices);

class StatusBar {
public:
    using ItemFactory = std::function<std::unique_ptr<StatusItem>(StatusBar&)>;
    using Screens = std::function<std::vector<ScreenFrames>()>;

    StatusBar(ItemFactory makeItem, std::unique_ptr<EventMonitors> monitors, Screens screens = screenFrames);
    ~StatusBar();
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

    // The application's bar, on the host chosen at first use (needs the QApplication).
    static StatusBar& system();
    // A bar of the given host that watches the real application.
    static std::unique_ptr<StatusBar> make(StatusBarHost host);
    // A bar on the host chosen for OSTREL_STATUS_ITEM's value (see chooseStatusBarHost).
    static std::unique_ptr<StatusBar> make(const char* environmentValue, const std::function<bool()>& trayAnswers,
                                           std::ostream& notices);

    // A new item of the given length (NSVariableStatusItemLength: as wide as its image).
    std::shared_ptr<StatusItem> statusItem(double length);
    void removeStatusItem(const std::shared_ptr<StatusItem>& item);

    EventMonitors& monitors() { return *monitors_; }
    // The screens in bottom-left coordinates, the primary first.
    std::vector<ScreenFrames> screens() const { return screens_(); }

private:
    ItemFactory makeItem_;
    std::unique_ptr<EventMonitors> monitors_;
    Screens screens_;
    std::vector<std::shared_ptr<StatusItem>> items_;
};

// A host for tests: an item whose button state is set by the test, and clicks on it that pass
// through the bar's local monitors like real ones.
class FakeStatusItem final : public StatusItem, public StatusBarButton {
public:
    explicit FakeStatusItem(StatusBar& bar) : bar_(bar) {}

    static StatusBar::ItemFactory factory(std::vector<FakeStatusItem*>* made = nullptr);

    bool isVisible() const override { return visible; }
    StatusBarButton* button() override { return hasButton ? this : nullptr; }
    void remove() override { visible = false; }

    void setImage(const QImage& newImage) override { image = newImage; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setAccessibilityLabel(const QString& label) override { accessibilityLabel = label; }
    void setAction(std::function<void()> newAction) override { action = std::move(newAction); }
    void performClick() override {
        if (action) action();
    }
    bool isHidden() const override { return hidden; }
    bool hasWindow() const override { return buttonHasWindow; }
    bool windowVisible() const override { return buttonWindowVisible; }
    QWindow* window() const override { return buttonWindow; }
    std::optional<Rect> frameOnScreen() const override {
        return buttonHasWindow ? std::optional<Rect>(frame) : std::nullopt;
    }
    std::optional<ScreenFrames> windowScreen() const override { return screen; }

    // A left click on the button as the user makes it.
    void click() { bar_.monitors().deliverButtonClick(buttonWindow, action); }

    bool visible = true;
    bool hasButton = true;
    bool hidden = false;
    bool buttonHasWindow = true;
    bool buttonWindowVisible = true;
    QWindow* buttonWindow = nullptr;
    Rect frame{1400, 876, 40, 24};
    std::optional<ScreenFrames> screen;
    QImage image;
    QString toolTip;
    QString accessibilityLabel;
    std::function<void()> action;

private:
    StatusBar& bar_;
};

} // namespace ostrel::platform
