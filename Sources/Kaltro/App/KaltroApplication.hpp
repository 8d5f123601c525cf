#pragma once

// The scene path (macOS 13 and later without "--legacy-ui-preview"). The application object owns
// the process's store and the delegate, and stands in for the window group "monitor": every opening
// through the group makes a new window titled "Ostrel", 1148 × 980 where the screen has room, at
// least 850 × 620, holding the monitor view with the anchor and the scene's bridge behind it (the
// monitor coordinator keeps one).
// Each scene window carries the scene's commands in its menu bar: "Monitoring" (pause or resume,
// rescan, export) and "Settings…". No command opens a new window.
//
// Main thread only.

#include "Kaltro/App/OstrelAppDelegate.hpp"
#include "Kaltro/Core/MonitorStore.hpp"

#include <QMainWindow>

#include <memory>
#include <string>
#include <vector>

class QAction;
class QApplication;

namespace ostrel {

// A window of the monitor group.
class SceneWindow : public QMainWindow {
public:
    SceneWindow(MonitorStore& store, std::function<void(const std::string&)> openWindow);
    ~SceneWindow() override;

    QAction* pauseAction() const { return pause_; }

private:
    void updatePauseTitle();

    std::weak_ptr<MonitorStore> store_;
    QAction* pause_ = nullptr;
    int storeToken_ = 0;
    std::shared_ptr<SceneWindow*> self_;
};

class KaltroApplication {
public:
    static constexpr const char* groupIdentifier = "monitor";

    // Makes the store (with `environment`) and the delegate.
    KaltroApplication(std::vector<std::string> arguments, MonitorStoreEnvironment environment);
    ~KaltroApplication();
    KaltroApplication(const KaltroApplication&) = delete;
    KaltroApplication& operator=(const KaltroApplication&) = delete;

    // Opens the group's window and finishes launching; the caller then runs the event loop.
    void launch();
    // The group's open-window action.
    void openWindow(const std::string& id);

    MonitorStore& store() const { return *store_; }
    OstrelAppDelegate& delegate() const { return *delegate_; }

private:
    std::shared_ptr<MonitorStore> store_;
    std::unique_ptr<OstrelAppDelegate> delegate_;
    std::shared_ptr<KaltroApplication*> self_;
};

} // namespace ostrel
