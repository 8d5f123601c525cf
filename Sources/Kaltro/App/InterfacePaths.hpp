#pragma once

// The program's two interface paths, entered by the start-up once the path is chosen. Each makes the
// process's one store and the delegate, finishes launching and runs Qt's event loop until the
// application quits; quitting runs the delegate's termination first (fans handed back, then the
// status item removed). Both return the event loop's exit status.
//
// - runScenePath: the application object of the scene path owns store and delegate and opens the
//   monitor window group's window at launch.
// - runAppKitPath: one store (no initial snapshots, monitoring started, the live reader, the
//   standard defaults and status clock) kept here for the life of the loop, the delegate holding it
//   weakly; no window opens at launch.
//
// Main thread only.

#include "Kaltro/Updates/TelemetryLogService.hpp"

#include <optional>
#include <string>

class QApplication;

namespace ostrel {

struct MonitorStoreEnvironment;

int runScenePath(QApplication& application);
int runAppKitPath(QApplication& application);

// Hands "the application was opened again" to the running delegate; false when none runs.
bool handleReopen();

// The store's interface hooks over this interface: activation policy, raising the monitor window,
// the export's save panel, the reading log's folder panel, the update archive's open panel and the
// error alert.
void installInterfaceHooks(MonitorStoreEnvironment& environment);

// An open panel as the reading log asks for one (Qt's file dialog; a folder chooser when it asks for
// folders only), placed like every file panel.
void presentOpenPanel(const OpenPanel& request, TelemetryLogService::PanelCompletion completion);

// The modal open panel for one update archive: ".zip" files only, prompt "Select Update". The chosen
// file, or none when cancelled.
std::optional<std::string> chooseUpdateArchive();

} // namespace ostrel
