#pragma once

// The application's one status item and the floating panel that opens under it.
//
// LegacyStatusItem owns the item on the status bar, keeps its image current from the store, and
// opens, places and closes the panel. The panel closes on a second click of the item, on Escape,
// on clicks elsewhere (local monitor: this application's windows; global monitor: the application
// losing the focus), on the content's own dismissal and when the settings window is shown. While it
// serves as the settings window's theme preview (`showAppearancePreview`), clicks leave it open.
//
// Everything here lives on the main thread. Deferred work (monitors, image updates, queued closes)
// holds the item weakly and does nothing once it is gone; the panel holds its owner weakly.

#include "Platform/StatusBar/StatusBar.hpp"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class MonitorStore;
class LegacyStatusItem;

enum class MenuBarItemVisibility { visible, hidden, undetermined };

// The panel window: frameless, always on top, on a translucent background. It never becomes the
// main window, and refuses the focus while it previews a theme.
class OstrelMenuPanel final : public QWidget {
    Q_OBJECT

public:
    OstrelMenuPanel();

    // Whether the panel may take the keyboard: not while its owner previews a theme.
    bool canBecomeKeyWindow() const;
    bool canBecomeMainWindow() const { return false; }

    std::weak_ptr<LegacyStatusItem*> owner;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Escape while the panel has the keyboard.
    void cancelOperation();
};

class LegacyStatusItem {
public:
    // The content of an opened panel, made fresh at every `show()` for the panel's height.
    using ContentFactory = std::function<std::unique_ptr<QWidget>(MonitorStore& store, double panelHeight)>;

    // Makes the item on `statusBar` with the store's status image; becomes `current`. The store
    // outlives the item.
    explicit LegacyStatusItem(MonitorStore& store, platform::StatusBar& statusBar = platform::StatusBar::system());
    ~LegacyStatusItem();
    LegacyStatusItem(const LegacyStatusItem&) = delete;
    LegacyStatusItem& operator=(const LegacyStatusItem&) = delete;

    // The live item, or nullptr.
    static LegacyStatusItem* current();

    // Places the panel under the item and orders it in with fresh content.
    void show();
    // Hides the panel and drops its content; ends a theme preview.
    void close();
    // The button's action: closes a visible panel, else shows it.
    void toggle();
    // Closes the panel and takes the item off the status bar.
    void stop();
    // Whether the item can actually be seen.
    MenuBarItemVisibility visibility() const;
    // Shows the panel as the theme preview beside the settings window `window`.
    void showAppearancePreview(QWidget* window);

    // The panel, once made (nullptr before the first `show()`).
    OstrelMenuPanel* panel() const { return panel_; }
    bool isPreviewing() const { return !appearancePreviewOwner_.isNull(); }
    MonitorStore& store() const { return store_; }

    // The menu panel unless replaced (tests do); with an empty factory, panels open empty.
    static void setContentFactory(ContentFactory factory);

    // The panel's frame for anchor `anchor` within the visible frame `visibleFrame` (bottom-left
    // coordinates).
    static platform::Rect anchoredFrame(const platform::Rect& anchor, const platform::Rect& visibleFrame);

    // What `visibility` decides from.
    struct VisibilityFacts {
        bool itemVisible = true;
        bool hasButton = true;
        bool hasWindow = true;
        bool windowVisible = true;
        bool buttonHidden = false;
        platform::Rect buttonFrame;
        std::vector<platform::Rect> screens;
        std::vector<platform::Rect> notches; // the region between a screen's auxiliary top areas
    };
    static MenuBarItemVisibility visibility(const VisibilityFacts& facts);

private:
    std::optional<platform::Rect> anchorFrame() const;
    void installDismissalMonitors();
    void removeDismissalMonitors();
    std::optional<platform::MonitoredEvent> handleLocalEvent(const platform::MonitoredEvent& event);
    void subscribeToStatusImage();
    // Shows the store's current image on the button, unless it is already shown.
    void showStatusImage();

    platform::StatusBar& statusBar_;
    std::shared_ptr<platform::StatusItem> item_;
    OstrelMenuPanel* panel_ = nullptr;
    MonitorStore& store_;
    std::shared_ptr<void> observation_;
    std::shared_ptr<const QImage> shownImage_;
    bool imageUpdateQueued_ = false;
    std::optional<platform::EventMonitors::Token> localClickMonitor_;
    std::optional<platform::EventMonitors::Token> globalClickMonitor_;
    QPointer<QWidget> appearancePreviewOwner_;
    // What deferred work and the panel hold weakly.
    std::shared_ptr<LegacyStatusItem*> self_;
};

} // namespace ostrel
