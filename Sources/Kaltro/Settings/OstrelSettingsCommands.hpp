#pragma once

// The application's "Settings…" command (Ctrl+comma), which opens the settings window for the store.
// It takes the place of the standard settings command in the windows' menu bars.
//
// Main thread only.

class QAction;
class QObject;

namespace ostrel {

class MonitorStore;

struct OstrelSettingsCommands {
    // The command as an action owned by `parent`.
    static QAction* make(MonitorStore& store, QObject* parent);
};

} // namespace ostrel
