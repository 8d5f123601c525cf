// The status image after every sample and every blinking second: a render when the values
// changed, and a cache hit when they did not.

#include "Kaltro/Core/FanStatusImage.hpp"

#include "Tests/Kaltro/App/OffscreenApplication.hpp"

#include <benchmark/benchmark.h>

namespace ostrel {
namespace {

const OstrelSettings& settings() {
    static const OstrelSettings value;
    return value;
}

// Three speeds in turn miss both cache slots every time.
void coldRender(benchmark::State& state) {
    testing::offscreenApplication();
    double rpm = 1000;
    for (auto _ : state) {
        rpm = rpm >= 1002 ? 1000 : rpm + 1;
        benchmark::DoNotOptimize(FanStatusImage::make(71.4, 65.6, rpm, &settings(), false, false, 71.4, 65.6, {}));
    }
}
BENCHMARK(coldRender);

void cacheHit(benchmark::State& state) {
    testing::offscreenApplication();
    FanStatusImage::make(71.4, 65.6, 1850, &settings(), false, false, 71.4, 65.6, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(FanStatusImage::make(71.4, 65.6, 1850, &settings(), false, false, 71.4, 65.6, {}));
}
BENCHMARK(cacheHit);

// The blink: two alert phases alternate and are both served from the cache.
void blinkHit(benchmark::State& state) {
    testing::offscreenApplication();
    const StatusIndicatorAlert red{StatusAlertPhase::red, StatusAlertPhase::normal, StatusAlertPhase::normal};
    const StatusIndicatorAlert white{StatusAlertPhase::white, StatusAlertPhase::normal, StatusAlertPhase::normal};
    bool phase = false;
    for (auto _ : state) {
        phase = !phase;
        benchmark::DoNotOptimize(
            FanStatusImage::make(71.4, 65.6, 1850, &settings(), false, false, 71.4, 65.6, phase ? red : white));
    }
}
BENCHMARK(blinkHit);

} // namespace
} // namespace ostrel
