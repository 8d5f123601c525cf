#pragma once

// The painted pieces of the monitor window's rows: the level bar and the fan block. They draw the
// view-model's state as it is; the list's delegate paints temperature rows with the same bar.
//
// Main thread only.

#include "Kaltro/Monitor/ReadingRows.hpp"

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <optional>

class QPainter;

namespace ostrel {

QColor qColor(const Rgba& rgba);

class ReadingBar : public QWidget {
public:
    explicit ReadingBar(QWidget* parent = nullptr);

    void setState(std::optional<double> fraction, std::optional<double> peak, const QColor& fill, ColorScheme scheme);
    // The track, the fill and the peak mark in `rect`, clipped to its rounded corners.
    static void paint(QPainter& painter, const QRectF& rect, std::optional<double> fraction, std::optional<double> peak,
                      const QColor& fill, ColorScheme scheme);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<double> fraction_;
    std::optional<double> peak_;
    QColor fill_;
    ColorScheme scheme_ = ColorScheme::light;
};

// One fan: name and speed on the left, the speed bar and the range line on the right.
class ReferenceFanRow : public QWidget {
public:
    explicit ReferenceFanRow(QWidget* parent = nullptr);

    void setState(const FanRowState& state, ColorScheme scheme);
    const FanRowState& state() const { return state_; }
    // Where the bar is drawn, for tests.
    QRectF barRect() const;

    static constexpr int height = 52;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FanRowState state_;
    ColorScheme scheme_ = ColorScheme::light;
};

} // namespace ostrel
