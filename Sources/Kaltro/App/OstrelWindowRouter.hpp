#pragma once

// Every part of the application that wants a window asks the one router to open it by identifier;
// the only identifier is "monitor". On the scene path, once a scene has handed over its open-window
// action, the monitor coordinator brings the scene window forward or opens a new one. Otherwise the
// router makes one window per identifier itself, keeps it for the whole run (closing only hides it)
// and brings it forward.
//
// `LegacyMenuActions` builds the menus of the legacy path: "Ostrel", "Edit", "Monitoring" and
// "Window". There is no global menu bar on Linux, so every main window of the application carries
// them (the windows present at installation and every one shown later) and their actions and keys
// work in every one of them. "Window" lists the open windows.
//
// Main thread only.

#include "Kaltro/Core/AppWindows.hpp"

#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMainWindow;
class QMenu;
class QObject;

namespace ostrel {

class MonitorStore;

class OstrelWindowRouter {
public:
    static constexpr const char* monitorIdentifier = ui::monitorWindowIdentifier;
    static constexpr const char* legacyMonitorIdentifier = "Ostrel.LegacyMonitor";

    static OstrelWindowRouter& shared();

    // Keeps the store weakly and makes its open-main-window action open "monitor" here.
    void configure(MonitorStore& store);
    void open(const std::string& id);

    // Set by the scenes' bridge; never cleared.
    std::function<void(const std::string& id)> sceneOpen;

    // The windows the router made, by identifier.
    QMainWindow* window(const std::string& id) const;
    // Destroys the windows the router made and their views; at quit, before the store goes.
    void closeWindows();

private:
    OstrelWindowRouter() = default;

    std::weak_ptr<MonitorStore> store_;
    std::map<std::string, QPointer<QMainWindow>> windows_;
};

class LegacyMenuActions {
public:
    explicit LegacyMenuActions(std::shared_ptr<MonitorStore> store);
    ~LegacyMenuActions();
    LegacyMenuActions(const LegacyMenuActions&) = delete;
    LegacyMenuActions& operator=(const LegacyMenuActions&) = delete;

    // Builds the four menus and puts them on every main window, now and whenever one is shown.
    void installMenus();

    // The action methods.
    void showMonitor();
    void settings();
    void pause();
    void rescan();
    void exportReadings();

    // The menus in order, once installed.
    const std::vector<QMenu*>& menus() const { return menus_; }

private:
    class WindowWatcher;
    void rebuildWindowMenu();

    std::shared_ptr<MonitorStore> store_;
    std::unique_ptr<QObject> owner_; // owns the menus, the actions and the watcher
    std::vector<QMenu*> menus_;
    QMenu* windowMenu_ = nullptr;
};

} // namespace ostrel
