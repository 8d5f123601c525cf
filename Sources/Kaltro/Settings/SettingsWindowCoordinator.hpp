#pragma once

// Owns the one settings window of the process on both interface paths. Every way of opening the
// settings calls `show(store)`: the window is made once and reused, fitted to the screen under the
// mouse (at most 900 × 708 of content, 32 points kept free) and centred there. While the Appearance
// tab is selected and the window is on screen, the status item's panel stays open beside it as the
// theme preview. The window is not resizable by the user: it follows the layout's content size.
//
// Main thread only. Three steps run on a later turn of the main queue (the reaction to a tab change,
// releasing the content after a close, and the size view's resize); each holds what it needs weakly.

#include "Kaltro/Settings/SettingsWindowLayout.hpp"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>
#include <optional>

class QMainWindow;

namespace ostrel {

class MonitorStore;

class SettingsWindowCoordinator {
public:
    static constexpr int screenMargin = 32;
    static constexpr double frameTolerance = 0.5;
    static constexpr const char* windowIdentifier = "com.morvatek.ostrel.Settings";

    static SettingsWindowCoordinator& shared();

    void show(MonitorStore& store);
    void showMenuPreview(MonitorStore& store);
    // Destroys the window, its view and the store's observation; at quit, before the store goes.
    void closeWindow();

    // Moves the window so that its frame for `contentSize` (else its current frame) is centred on
    // `rect` (else the available area of its screen, else of the primary screen). Qt coordinates.
    // With `contentSize` the window is also fixed to that content's size: the user cannot resize it.
    static void center(QWidget& window, std::optional<QSize> contentSize, std::optional<QRect> rect);
    // The content size for a screen's available area and the window's title-bar height.
    static QSize contentSize(QSize visible, int titleBarHeight);

    QMainWindow* window() const;
    SettingsWindowLayout& layout() { return layout_; }

private:
    class WindowEvents;

    SettingsWindowCoordinator() = default;
    void refreshMenuPreview(MonitorStore& store);
    void observeTabs(MonitorStore& store);
    void endPreview();
    void windowDidMiniaturize();
    void windowDidDeminiaturize();
    void windowWillClose();
    // Sizes the window again once the window manager has given it its frame.
    void measureFramedWindow();
    std::shared_ptr<MonitorStore> liveStore() const { return previewStore_.lock(); }

    QPointer<QMainWindow> window_;
    SettingsWindowLayout layout_;
    // The subscription to the selected tab; dropping it ends the subscription.
    std::shared_ptr<void> tabObservation_;
    std::weak_ptr<MonitorStore> previewStore_;
    // The screen area of a show whose window had no frame yet.
    std::optional<QRect> unframedScreen_;
};

} // namespace ostrel
