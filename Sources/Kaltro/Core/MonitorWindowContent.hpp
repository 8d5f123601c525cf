#pragma once

// The content of a monitor window on either path: the monitor view for the store, at least
// 850 × 620, with the invisible anchor behind it (and, on the scene path, the scene's bridge).
//
// Main thread only.

class QWidget;

namespace ostrel {

class MonitorStore;

QWidget* makeMonitorWindowContent(MonitorStore& store, QWidget* background = nullptr);

} // namespace ostrel
