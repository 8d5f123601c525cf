#pragma once

// What the monitor window uses of the temperature history: the history card (range picker and
// plot) and the history sheet around it.
//
// The look (`HistoryLook`) follows the interface path the application runs on: `chart` on the scene
// path, `plain` on the AppKit path (macOS 11-12, or "--legacy-ui-preview").
//
// Main thread only.

#include "Kaltro/Monitor/HistoryPlot.hpp"

#include <QWidget>

#include <functional>

class QDialog;

namespace ostrel {

class MonitorStore;

// The card: title, the "2 min" / "10 min" picker bound to the store's range, and the plot (or the
// empty-state text). It follows the store until it is destroyed. Owned by `parent` when one is given.
QWidget* makeHistoryCard(MonitorStore& store, HistoryLook look, QWidget* parent = nullptr);

// Opens the history sheet, window-modal over `window`, with open() (never exec()), and returns it.
// "Done" (also Return) and Escape close it; `onClose` runs once whenever it closes, however that
// happens, and the caller clears its `showHistory` there. The sheet deletes itself once closed, so
// keep it in a QPointer; closing it from outside (the window's `showHistory` cleared elsewhere)
// runs `onClose` too.
QDialog* openHistorySheet(QWidget* window, MonitorStore& store, HistoryLook look, std::function<void()> onClose);

} // namespace ostrel
