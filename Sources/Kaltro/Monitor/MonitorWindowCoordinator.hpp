#pragma once

// Keeps at most one monitor window. A window reports itself through the anchor in its content; the
// first to report is adopted and every later one is closed as soon as it reports, with the adopted
// window raised in its place. While a requested window has not reported yet, further requests are
// dropped, for at most 2 s after the request.
//
// Main thread only. The 2-s step and the closing of a second window run on the main queue.

#include <QPointer>
#include <QWidget>

#include <functional>

namespace ostrel {

class MonitorWindowCoordinator {
public:
    static MonitorWindowCoordinator& shared();

    // Brings the tracked window forward, or calls `open` unless an opening is under way.
    void show(const std::function<void()>& open);
    // Called by the anchor each time it is in a window; cheap for the tracked window.
    void attach(QWidget* window);

    QWidget* window() const { return window_; }
    bool isOpening() const { return isOpening_; }

    static constexpr double openingGuardSeconds = 2.0;

private:
    class CloseWatcher;

    MonitorWindowCoordinator() = default;
    void windowWillClose(QWidget* closing);

    QPointer<QWidget> window_;
    bool isOpening_ = false;
    QPointer<QObject> closeObserver_;
};

// An invisible widget placed in the monitor window's content: whenever it is shown in a window it
// reports that window to the coordinator.
class MonitorWindowAnchor : public QWidget {
public:
    explicit MonitorWindowAnchor(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
};

} // namespace ostrel
