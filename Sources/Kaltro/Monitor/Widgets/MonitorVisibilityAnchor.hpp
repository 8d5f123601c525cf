#pragma once

// A hidden, zero-size child of the monitor view that hands its top-level window to the view's
// visibility: whenever the view is shown, hidden or moved to another parent it feeds the window in
// again (the same window registers nothing), and it watches that window's show, hide, state,
// close and expose events and the application's state.
//
// Main thread only.

#include <QWidget>

#include <functional>

namespace ostrel {

class MonitorWindowVisibility;

// "The application is hidden": read through here so that tests can set it (X11 never reports it).
std::function<bool()>& applicationHiddenQuery();

class MonitorVisibilityAnchor : public QWidget {
public:
    MonitorVisibilityAnchor(MonitorWindowVisibility& activity, QWidget* view);

    // Feeds the current top-level window (none while the view has no visible window) to the visibility.
    void feed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MonitorWindowVisibility& activity_;
};

} // namespace ostrel
