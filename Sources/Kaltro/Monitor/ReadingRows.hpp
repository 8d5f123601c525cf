#pragma once

// What one temperature row and one fan block of the monitor window show, decided without a
// display: texts, colour roles, bar fill and peak, help texts; and the bar's geometry for a width.
// Built on the main queue at every rebuild of the content; plain values afterwards.

#include "FanCore/Telemetry.hpp"
#include "Kaltro/FanControlUI/FanControlViewModels.hpp"
#include "Kaltro/Model/TemperatureUnit.hpp"

#include <optional>
#include <string>

namespace ostrel {

// The monitor window's own colours.
struct MonitorColors {
    static constexpr Rgba green{0.16, 0.81, 0.29, 1};
    static constexpr Rgba red{1.0, 0.24, 0.27, 1};
};
// The CPU series of the history chart.
inline constexpr Rgba fanAccent{0.15, 0.65, 0.62, 1};

// Where a row's colour comes from; resolved per colour scheme by `color`.
enum class ReadingColor { green, red, yellow, orange, primary, secondary };
Rgba color(ReadingColor role, ColorScheme scheme);

// A temperature bar is full at this many °C; colour thresholds in °C, fan thresholds as fractions
// of the fan's maximum.
inline constexpr double fullBarCelsius = 110;
inline constexpr double warmCelsius = 90;
inline constexpr double hotCelsius = 100;
inline constexpr double fanWarmFraction = 0.75;
inline constexpr double fanHotFraction = 0.9;

// The fill and peak mark of a bar `width` wide: the fill clamped to [0, width] (none for a missing
// or non-finite fraction), the mark 2 wide and kept inside the bar.
struct ReadingBarGeometry {
    std::optional<double> fillWidth;
    std::optional<double> peakX;
    bool operator==(const ReadingBarGeometry&) const = default;
};
inline constexpr double peakMarkWidth = 2;
ReadingBarGeometry readingBarGeometry(double width, std::optional<double> fraction, std::optional<double> peak);

struct TemperatureRowState {
    std::string id;
    std::string name;
    std::string value; // "—" without a current temperature
    ReadingColor numberColor = ReadingColor::secondary;
    ReadingColor barColor = ReadingColor::secondary;
    std::optional<double> fraction;
    std::optional<double> peak;
    std::optional<std::string> heldNotice; // the clock mark and its help
    std::string help;                      // plain text
    bool operator==(const TemperatureRowState&) const = default;
};

// `peak` in °C; `now` is the content's clock.
TemperatureRowState temperatureRowState(const std::string& id, const SensorReading& sensor, std::optional<double> peak,
                                        bool fresh, Date now, TemperatureUnit unit);

struct FanRowState {
    int id = 0;
    std::string name;
    std::string speed; // "%@ RPM"
    std::optional<double> fraction;
    ReadingColor barColor = ReadingColor::secondary;
    std::string lowest;  // "0 RPM"
    std::string minimum; // "Min %@ RPM"
    std::string maximum; // "%@ RPM"
    std::string help;
    bool operator==(const FanRowState&) const = default;
};

FanRowState fanRowState(const FanReading& fan, bool fresh, std::optional<double> minimumRPM);

} // namespace ostrel
