#pragma once

// Our own symbol drawings, compiled into the program as SVG: "thermometer.medium",
// "thermometer", "fan", "wind", "menubar.rectangle", "rectangle", "cpu", "memorychip",
// "info.circle", "clock", those of the settings window's tabs, and those of the monitor window
// (sidebar, headers, actions, diagnostics marks). Drawings are black on transparent; the functions below colour them.
// Images may be made on any thread; icons and pixmaps need the application's main thread.

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <string>
#include <string_view>

class QPainter;

namespace ostrel {

// Whether the set has a drawing of that name.
bool hasSymbol(std::string_view name);

// The name to draw for `name`: itself when the set has it; else its fallback ("thermometer.medium"
// → "thermometer", "fan" → "wind", "menubar.rectangle", "cpu" and "memorychip" → "rectangle") when
// the set has that; else "info.circle".
std::string availableSymbolName(std::string_view name);
// The same rule over another system's set of drawings.
std::string availableSymbolName(std::string_view name, const std::function<bool(std::string_view)>& has);

// The SVG source of a drawing; empty when the set has none of that name.
QByteArray symbolSource(std::string_view name);

// `name` (through availableSymbolName) fitted into `rect` keeping its proportions, centred, in
// `color`. The painter's current transform applies.
void drawSymbol(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& color);

// `name` drawn into an image of `size` points at `scale` pixels per point (its device pixel
// ratio), transparent around the drawing.
QImage symbolImage(std::string_view name, QSizeF size, const QColor& color, double scale = 2);

// An icon of `name` in `color` for a size in points, with pixmaps at one and two pixels per point.
QIcon symbolIcon(std::string_view name, const QColor& color, QSizeF size = {16, 16});

} // namespace ostrel
