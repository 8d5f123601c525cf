#pragma once

// An invisible widget in the background of a scene's monitor window. Each time it is shown it hands
// the scene's open-window action to the router and makes the store's open-main-window action go
// through the router; nothing is undone when it goes away.
//
// Main thread only.

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace ostrel {

class MonitorStore;

class SceneActionBridge : public QWidget {
public:
    using OpenWindow = std::function<void(const std::string& id)>;

    SceneActionBridge(MonitorStore& store, OpenWindow openWindow, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::weak_ptr<MonitorStore> store_;
    OpenWindow openWindow_;
};

} // namespace ostrel
