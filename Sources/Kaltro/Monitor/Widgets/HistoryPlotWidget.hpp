#pragma once

// The temperature-history plot, painted with QPainter in either look from the geometry the view
// model builds. The geometry is built on first paint and kept until the readings or the size
// change; a change of appearance only repaints.
//
// Main thread only.

#include "Kaltro/Monitor/HistoryPlot.hpp"

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

class HistoryPlotWidget : public QWidget {
public:
    static constexpr int plotHeight = 105;

    explicit HistoryPlotWidget(HistoryLook look, QWidget* parent = nullptr);

    HistoryLook look() const { return look_; }
    // `now` places the axes of an empty plot.
    void setReadings(std::vector<ChartReading> readings, std::string unit, Date now);
    const std::vector<ChartReading>& readings() const { return readings_; }
    void setDarkAppearance(bool dark);
    bool darkAppearance() const { return dark_; }

    // The geometry for the current size, built when missing.
    const HistoryPlotGeometry& plotGeometry();
    // How often the geometry was built; it shows that repaints reuse it.
    int geometryBuilds() const { return builds_; }

    QSize sizeHint() const override { return {400, plotHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    HistoryLook look_;
    std::vector<ChartReading> readings_;
    std::string unit_ = "\xC2\xB0"
                        "C";
    Date now_{};
    bool dark_ = false;
    std::optional<HistoryPlotGeometry> geometry_;
    int builds_ = 0;
};

} // namespace ostrel
