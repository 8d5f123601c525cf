#pragma once

// The application's event loop: Qt's, with the dispatch main queue bound to it so that every
// main-thread step runs there; SIGTERM, SIGINT and a lost display end it the normal way, through
// QCoreApplication::quit() and the application's aboutToQuit.
//
// Main thread only. Make the object before the QApplication (the signal sources must exist before
// Qt starts threads, so those threads inherit the blocked signals), then `attach` the application.

#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <functional>
#include <memory>
#include <string>

class QApplication;
class QObject;

namespace ostrel {

class KaltroQt {
public:
    // Asks Qt for the xcb platform unless QT_QPA_PLATFORM is set: the status item, the panel under it
    // and key grabs need global window positions, which native Wayland clients do not have.
    KaltroQt();
    ~KaltroQt();
    KaltroQt(const KaltroQt&) = delete;
    KaltroQt& operator=(const KaltroQt&) = delete;

    // Whether a QApplication can be made: a chosen platform, or a display for xcb.
    static bool displayAvailable();

    // Binds the main queue to the application's loop and lets the signals quit it.
    void attach(QApplication& application);

    // Shows the free-standing alert of a failed start and returns once it has been dismissed.
    static void presentFailure(const std::string& title, const std::string& message);

    // Hands every "reopen" for this application to `handler` on the main queue; null when another
    // instance of this user already receives them.
    static std::unique_ptr<workspace::ReopenListener> listenForReopen(std::function<void()> handler);

private:
    struct PumpTarget;

    std::unique_ptr<dispatch::SignalSource> terminate_;
    std::unique_ptr<dispatch::SignalSource> interrupt_;
    std::unique_ptr<QObject> pump_;
    std::shared_ptr<PumpTarget> target_;
};

} // namespace ostrel
