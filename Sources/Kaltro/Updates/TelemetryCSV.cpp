/*
 * Formats one telemetry snapshot as CSV lines with six columns, keeping no state between calls.
 * Temperature rows come first and leave the rpm column empty; fan rows follow and leave value and
 * unit empty. Text goes through quoted, while numbers are written bare by decimal and wholeNumber.
 */
#include "Kaltro/Updates/TelemetryCSV.hpp"

#include "FanCore/IndependentProviders.hpp"
#include "FanCore/MenuSensorProfile.hpp"
#include "FanCore/TelemetryDate.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace ostrel {

std::string TelemetryCSV::quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // An inner quote is written twice, so a"b becomes "a""b" and a reader does not take it for
        // the end of the field.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string TelemetryCSV::decimal(double value) {
    // to_chars never reads the locale, unlike printf once the interface has set LC_NUMERIC.
    char buffer[400]; // the widest double in fixed notation with two decimals fits
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (error != std::errc()) return {};
    return std::string(buffer, end);
}

std::optional<std::string> TelemetryCSV::wholeNumber(double value) {
    const double rounded = std::round(value); // halves away from zero
    // 2^63 is exact as a double; every value in [-2^63, 2^63) converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused before the cast.
    if (!(rounded >= -limit && rounded < limit)) return std::nullopt;
    // The longest result, -9223372036854775808, takes 20 characters.
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(rounded));
    if (error != std::errc()) return std::nullopt;
    return std::string(buffer, end);
}

std::string TelemetryCSV::rows(const TelemetrySnapshot& snapshot, const OstrelSettings& settings) {
    std::string out;
    const bool fahrenheit = settings.temperatureUnit == TemperatureUnit::fahrenheit;
    if (settings.logTemperatures) {
        // The literal is split because a hex escape takes in every hex digit that follows, and
        // both F and C are hex digits.
        const std::string unit = quoted(fahrenheit ? "\xC2\xB0" "F" : "\xC2\xB0" "C");
        for (const MenuTemperatureRow& row :
             MenuSensorProfile::rows(snapshot, settings.showUnmapped, settings.showExperimentalThermal)) {
            if (!settings.smartTemperatures && row.id == StorageTemperature::key) continue;
            const SensorReading& sensor = row.sensor;
            out += quoted(iso8601Text(sensor.sampledAt));
            out += ',';
            out += quoted(sensor.key);
            out += ',';
            out += quoted(sensor.name);
            out += ',';
            // A reading that is not valid keeps its row with an empty value. In Fahrenheit, 37.5
            // becomes 37.5 * 9 / 5 + 32 = 99.5, written as 99.50.
            if (sensor.quality == ReadingQuality::valid && sensor.celsius)
                out += decimal(fahrenheit ? *sensor.celsius * 9 / 5 + 32 : *sensor.celsius);
            out += ',';
            out += unit;
            // The comma closes the unit and leaves the rpm column empty.
            out += ",\n";
        }
    }
    if (settings.logFanRPM) {
        // Fans share the snapshot's time, whereas each temperature row carries its sensor's own.
        const std::string timestamp = quoted(iso8601Text(snapshot.sampledAt));
        for (const FanReading& fan : snapshot.fans) {
            out += timestamp;
            out += ',';
            out += quoted("fan:" + std::to_string(fan.id));
            out += ',';
            out += quoted(fan.name);
            // Closes the name and skips the value and unit columns, so the next text lands under
            // rpm.
            out += ",,,";
            // A speed that is no whole 64-bit number leaves the field empty; the batch goes on.
            if (fan.actualRPM)
                if (std::optional<std::string> rpm = wholeNumber(*fan.actualRPM)) out += *rpm;
            out += '\n';
        }
    }
    return out;
}

} // namespace ostrel
