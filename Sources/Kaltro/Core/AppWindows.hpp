#pragma once

// The application's windows as a whole: the activation policy, activating the application, the key
// window and the window list. Qt has no application-level equivalent of these, so they live here, in
// one place, for the delegate, the router, the panels and the coordinators.
//
// - Accessory policy: the application's windows carry the skip-taskbar and skip-pager states (so
//   they show in no task bar or pager); regular clears them. Windows shown later get the state of
//   the policy in force.
// - Activating the application raises and activates its front window (the one activated last that
//   is still visible, else the first visible window).
//
// Main thread only.

#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace ostrel::ui {

enum class ActivationPolicy { regular, accessory };

void setActivationPolicy(ActivationPolicy policy);
ActivationPolicy activationPolicy();
// Whether the window carries the skip-taskbar and skip-pager states.
bool skipsTaskbar(const QWidget& window);

// Raises and activates the front window, if there is one.
void activateApplication();

// The window that has the keyboard, or null.
QWidget* keyWindow();

// The application's top-level windows in creation order, hidden ones included; menus and tool tips
// only while they are shown.
std::vector<QWidget*> applicationWindows();

// The name of the window's class without its namespace (as its meta-object knows it: the nearest
// class that declares one).
QString windowClassName(const QWidget& window);

// Centres the window's frame on the available area of its screen (else the primary screen).
void centreOnScreen(QWidget& window);

// Deminiaturizes, makes key and orders front (what "bring forward" means for one window).
void bringForward(QWidget& window);

// Opening a window by identifier: the menu and the windows ask here, the application's router
// answers (it sets the opener when it is made). Without an opener nothing opens. The only
// identifier is the monitor window's.
inline constexpr const char* monitorWindowIdentifier = "monitor";
void setWindowOpener(std::function<void(const std::string& id)> opener);
void openWindow(const std::string& id);

// Whether this run uses scenes (macOS 13 or later without "--legacy-ui-preview"); the scene path
// sets it once at start.
void setScenePath(bool scene);
bool scenePath();

} // namespace ostrel::ui
