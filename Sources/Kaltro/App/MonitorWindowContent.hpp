#pragma once

// The content of a monitor window on either path: the monitor view for the store, at least
// 850 × 620 and filling the rest of the window, with the invisible anchor behind it (and, on the
// scene path, the scene's bridge).
//
// Main thread only.

class QMainWindow;
class QWidget;

namespace ostrel {

class MonitorStore;

QWidget* makeMonitorWindowContent(MonitorStore& store, QWidget* background = nullptr);

// Sizes and places a monitor window that is about to be shown on its screen (the primary screen when
// it has none yet): its default size where the screen has room, down to its minimum, centred.
void placeMonitorWindow(QMainWindow& window);

} // namespace ostrel
