// One redraw of the temperature history: the readings built from a full 600-s history of 1200
// points, the geometry built and both series painted at 612 × 105, offscreen, in both looks; also
// with the GPU value missing at every other point, so that every GPU point is a segment of its own.

#include "Kaltro/Monitor/HistoryReadings.hpp"
#include "Kaltro/Monitor/Widgets/HistoryPlotWidget.hpp"

#include "Tests/Kaltro/App/OffscreenApplication.hpp"

#include <QImage>

#include <benchmark/benchmark.h>

#include <cmath>

namespace ostrel {
namespace {

constexpr int pointCount = 1200;

std::deque<HistoryPoint> fullHistory(Date end, bool gpuGaps) {
    std::deque<HistoryPoint> points;
    for (int i = 0; i < pointCount; ++i) {
        const double t = i * 0.5;
        std::optional<double> gpu = 48 + 6 * std::cos(t / 55);
        if (gpuGaps && i % 2 == 1) gpu.reset();
        points.push_back({addingSeconds(end, t - 599.5), 55 + 12 * std::sin(t / 40), gpu, 2000});
    }
    return points;
}

void historyRedraw(benchmark::State& state) {
    testing::offscreenApplication();
    const auto look = state.range(0) == 0 ? HistoryLook::modernChart : HistoryLook::legacyHistoryPlot;
    const bool gpuGaps = state.range(1) != 0;
    const Date now = Date(std::chrono::seconds(1'800'000'600));
    const auto points = fullHistory(now, gpuGaps);
    HistoryPlotWidget plot(look);
    plot.resize(612, 105);
    QImage image(612, 105, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        auto readings = chartReadings(points, 600, 1, TemperatureUnit::celsius, now);
        plot.setReadings(std::move(readings),
                         "\xC2\xB0"
                         "C",
                         now);
        image.fill(Qt::white);
        plot.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetLabel(std::string(look == HistoryLook::modernChart ? "chart" : "plain") +
                   (gpuGaps ? ", GPU every other point" : ", full"));
}
BENCHMARK(historyRedraw)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// A repaint with nothing new: the kept geometry painted again.
void historyRepaint(benchmark::State& state) {
    testing::offscreenApplication();
    const Date now = Date(std::chrono::seconds(1'800'000'600));
    HistoryPlotWidget plot(state.range(0) == 0 ? HistoryLook::modernChart : HistoryLook::legacyHistoryPlot);
    plot.resize(612, 105);
    plot.setReadings(chartReadings(fullHistory(now, false), 600, 1, TemperatureUnit::celsius, now),
                     "\xC2\xB0"
                     "C",
                     now);
    QImage image(612, 105, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::white);
        plot.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(historyRepaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ostrel
