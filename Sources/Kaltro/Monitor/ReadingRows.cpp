/*
 * Turns sensor and fan readings into plain row values for display. Both row builders first reduce
 * stale or non-finite readings to "none", then derive text, colour role and bar fraction from what
 * is left, so fields without a reading keep the defaults of the row struct. Colours leave here as
 * roles, which color() resolves per scheme, and fractions leave unclamped, to be limited by
 * readingBarGeometry once a width is known.
 */
#include "Kaltro/Monitor/ReadingRows.hpp"

#include "Kaltro/Core/ReadingText.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Model/TemperatureReadingPresentation.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

bool usable(std::optional<double> value) { return value && std::isfinite(*value); }

// A non-finite speed is as good as none.
std::optional<double> finite(std::optional<double> value) { return usable(value) ? value : std::nullopt; }

} // namespace

Rgba color(ReadingColor role, ColorScheme scheme) {
    const bool dark = scheme == ColorScheme::dark;
    switch (role) {
    case ReadingColor::green: return MonitorColors::green;
    case ReadingColor::red: return MonitorColors::red;
    case ReadingColor::yellow: return dark ? Rgba{1, 214 / 255.0, 10 / 255.0, 1} : Rgba{1, 204 / 255.0, 0, 1};
    case ReadingColor::orange: return FanControlColors::orange(scheme);
    case ReadingColor::primary: return FanControlColors::primary(scheme);
    case ReadingColor::secondary: return FanControlColors::secondary(scheme);
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return FanControlColors::primary(scheme);
}

ReadingBarGeometry readingBarGeometry(double width, std::optional<double> fraction, std::optional<double> peak) {
    ReadingBarGeometry geometry;
    // The negated comparison also rejects NaN, which "width <= 0" would let through.
    if (!(width > 0) || !std::isfinite(width)) return geometry;
    // For a width of 200, a fraction of 1.3 fills 200 and one of -0.1 fills 0.
    if (usable(fraction)) geometry.fillWidth = std::max(0.0, std::min(*fraction, 1.0)) * width;
    // For a width of 200, a peak of 0.95 puts the mark at 190 and one of 1.2 at 198, leaving room
    // for the mark itself. In a bar narrower than the mark the outer max wins and gives 0.
    if (usable(peak)) geometry.peakX = std::max(0.0, std::min(width * *peak, width - peakMarkWidth));
    return geometry;
}

TemperatureRowState temperatureRowState(const std::string& id, const SensorReading& sensor, std::optional<double> peak,
                                        bool fresh, Date now, TemperatureUnit unit) {
    TemperatureRowState row;
    row.id = id;
    row.name = displayName(sensor.name);
    // A stale reading drops the current value here, which leaves number and bar in the secondary
    // role, without fraction or held notice.
    std::optional<double> current = fresh ? sensor.displayCelsius(now) : std::nullopt;
    // A value too large to write reads "—" and then counts as none for colours and bar too.
    if (!usable(current) || text(TemperatureUnit::celsius, current, true) == "\u2014") current.reset();
    row.value = text(unit, current, false);
    if (current) {
        // Thresholds are inclusive and compared in °C whatever unit is shown. At 95 the bar is
        // yellow, the number orange and the fraction 95 / 110, about 0.86; at 100 both colours are
        // red.
        const double c = *current;
        row.barColor = c >= hotCelsius    ? ReadingColor::red
                       : c >= warmCelsius ? ReadingColor::yellow
                                          : ReadingColor::green;
        row.numberColor = c >= hotCelsius    ? ReadingColor::red
                          : c >= warmCelsius ? ReadingColor::orange
                                             : ReadingColor::primary;
        row.fraction = c / fullBarCelsius;
        row.heldNotice = TemperatureReadingPresentation::heldNotice(sensor, now);
    }
    // The peak mark stays while readings are stale.
    if (usable(peak)) row.peak = *peak / fullBarCelsius;
    // The help text takes the peak in °C, not the bar fraction stored in row.peak.
    const auto shownPeak = usable(peak) ? peak : std::nullopt;
    row.help = OstrelCopy::sensorDetail(sensor, now) + "\n" + L("Highest this session: %@", text(unit, shownPeak, false));
    return row;
}

FanRowState fanRowState(const FanReading& fan, bool fresh, std::optional<double> minimumRPM) {
    FanRowState row;
    row.id = fan.id;
    row.name = displayName(fan.name);
    row.speed = L("%@ RPM", rpmText(fresh ? finite(fan.actualRPM) : std::nullopt));
    row.fraction = fresh ? fan.speedFraction() : std::nullopt;
    const auto actual = finite(fan.actualRPM);
    const auto maximum = finite(fan.maximumRPM);
    // The maximum must be above 0 because it is the divisor. With a maximum of 6000, 4500 RPM
    // gives 0.75 and yellow, 5400 gives 0.9 and red. This does not depend on `fresh`: a stale fan
    // keeps its colour role but has no fraction.
    if (actual && maximum && *maximum > 0) {
        const double ratio = *actual / *maximum;
        row.barColor = ratio >= fanHotFraction    ? ReadingColor::red
                       : ratio >= fanWarmFraction ? ReadingColor::yellow
                                                  : ReadingColor::green;
    }
    row.lowest = L("0 RPM");
    row.minimum = L("Min %@ RPM", rpmText(finite(minimumRPM)));
    row.maximum = L("%@ RPM", rpmText(maximum));
    // The arguments fill the placeholders in order: mode, target, maximum, minimum. The target
    // goes blank with stale readings as the speed does; the limits stay.
    row.help =
        L("%@ · target: %@ RPM\nSpeed range: 0–%@ RPM; minimum fan speed: %@ RPM", OstrelCopy::fanMode(fan.modeRaw),
          rpmText(fresh ? finite(fan.targetRPM) : std::nullopt), rpmText(maximum), rpmText(finite(minimumRPM)));
    return row;
}

} // namespace ostrel
