#pragma once

// The temperature-history card: the title, the range picker bound to the store's
// `historySeconds`, and the plot of the readings in range, or the empty-state text when there are
// none. It follows the store: the readings are built again only when the history, the range, the
// interval or the unit changed, on the turn after the store's notice (one rebuild for everything a
// sample publishes). The appearance repaints at once.
//
// Main thread only. The store and the appearance outlive the card.

#include "Kaltro/Model/TemperatureUnit.hpp"
#include "Kaltro/Monitor/HistoryPlot.hpp"

#include "Platform/Appearance/Appearance.hpp"
#include "Platform/Clock/Clock.hpp"

#include <QWidget>

#include <deque>

class QLabel;
class QToolButton;

namespace ostrel {

class HistoryPlotWidget;
class MonitorStore;

class HistoryChart : public QWidget {
public:
    HistoryChart(MonitorStore& store, HistoryLook look, platform::Appearance& appearance,
                 const Clock& clock = Clock::system(), QWidget* parent = nullptr);
    ~HistoryChart() override;

    HistoryPlotWidget* plot() const { return plot_; }
    QLabel* emptyText() const { return emptyText_; }
    // The picker's choices, in the order of `historyRanges`.
    QToolButton* rangeButton(std::size_t index) const { return rangeButtons_.at(index); }
    // Reads the store now; the store's notices schedule it.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Inputs {
        std::deque<HistoryPoint> points;
        double seconds = 0;
        double interval = 0;
        TemperatureUnit unit = TemperatureUnit::celsius;
        bool operator==(const Inputs&) const = default;
    };

    void setDark(bool dark);
    void scheduleRefresh();

    MonitorStore& store_;
    platform::Appearance& appearance_;
    const Clock& clock_;
    int storeToken_ = 0;
    platform::Appearance::Token appearanceToken_ = 0;
    bool dark_ = false;
    bool refreshPending_ = false;
    std::optional<Inputs> shown_;

    QLabel* title_;
    std::vector<QToolButton*> rangeButtons_;
    QLabel* emptyText_;
    HistoryPlotWidget* plot_;
};

} // namespace ostrel
