/*
 * Holds the checks on a fan's readings and the JSON form of the helper's status. A status nests
 * fans, a thermal observation and a policy; the fromJson() and toJson() of a type must use the
 * same keys, since one reads what the other writes. encode() goes through toJson(), and both
 * decode() overloads parse and go through fromJson(). Decoding does not call valid(), so a decoded
 * fan can still hold values outside the accepted ranges.
 */
#include "FanControlCore/FanHelperStatus.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

namespace ostrel {

// The system clock counts from the Unix epoch; subtracting unixOffset moves the origin to the
// reference date. It is a wall clock and can jump, so it suits timestamps and not the measuring of
// intervals.
ReferenceDate ReferenceDate::now() {
    using namespace std::chrono;
    auto sinceEpoch = duration<double>(system_clock::now().time_since_epoch()).count();
    return {sinceEpoch - unixOffset};
}

// --- ControlledFan

bool ControlledFan::valid() const {
    // FanEngine leaves out a fan that fails here, so one bad field takes that fan out of the
    // tick's decision.
    double floor = allowedMinimum();
    bool finite = std::isfinite(minimum) && std::isfinite(maximum) && std::isfinite(actual) && std::isfinite(target) &&
                  std::isfinite(floor);
    // A negative id becomes a huge unsigned number, so one comparison limits it to 0 to 7. Speeds
    // may overshoot: for a maximum of 6800, actual and target are accepted up to 8500, and a
    // control minimum, if present, must be at least 1700.
    return static_cast<std::uint64_t>(id) <= 7 && finite && minimum >= 0 && minimum < maximum && maximum <= 16383 &&
           floor >= 0 && floor <= minimum && (!controlMinimum || *controlMinimum >= 0.25 * maximum) && actual >= 0 &&
           actual <= 1.25 * maximum && target >= 0 && target <= 1.25 * maximum && (mode == 0 || mode == 1 || mode == 3);
}

ControlledFan ControlledFan::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "fan");
    ControlledFan fan;
    fan.id = json::required<std::int64_t>(object, "id");
    fan.minimum = json::required<double>(object, "minimum");
    fan.maximum = json::required<double>(object, "maximum");
    fan.actual = json::required<double>(object, "actual");
    fan.target = json::required<double>(object, "target");
    fan.mode = json::required<std::int64_t>(object, "mode");
    // The one field a fan may lack; valid() then skips its test against a quarter of the maximum.
    fan.controlMinimum = json::optional<double>(object, "controlMinimum");
    return fan;
}

json::Json ControlledFan::toJson() const {
    json::Json object = json::Json::object();
    json::put(object, "id", id);
    json::put(object, "minimum", minimum);
    json::put(object, "maximum", maximum);
    json::put(object, "actual", actual);
    json::put(object, "target", target);
    json::put(object, "mode", mode);
    json::put(object, "controlMinimum", controlMinimum);
    return object;
}

// --- VerifiedFanMinimum

std::optional<double> VerifiedFanMinimum::controlMinimum(std::string_view model, std::int64_t fanCount,
                                                         double reportedMinimum, double maximum) {
    struct Floor {
        std::string_view model;
        std::int64_t fanCount;
        double reportedMinimum;
        double maximum;
        double floor;
    };
    // A floor applies only when all four leading fields match exactly. Mac14,5 with 2 fans, 2317
    // and 6800 gives 1700, just the quarter of the maximum that valid() demands; the same model
    // reporting another minimum gets nothing.
    static constexpr std::array<Floor, 1> table{{{"Mac14,5", 2, 2317, 6800, 1700}}};
    for (const auto& entry : table)
        if (model == entry.model && fanCount == entry.fanCount && reportedMinimum == entry.reportedMinimum &&
            maximum == entry.maximum)
            return entry.floor;
    return std::nullopt;
}

// --- ThermalProtectionObservation

std::string ThermalProtectionObservation::diagnosticText() const {
    std::string text;
    // Value and key are needed together; with only one of them the text says that no temperature
    // is available.
    if (hottestCelsius && hottestKey) {
        // to_chars, unlike printf, never takes a decimal comma from the process locale. Room for the
        // largest finite double in fixed notation (309 digits) and its one decimal.
        std::array<char, 320> digits{};
        // One decimal, rounded: 91.46 becomes 91.5. to_chars writes no terminating zero, which is
        // why the view below takes its length from `end`.
        auto [end, error] =
            std::to_chars(digits.data(), digits.data() + digits.size(), *hottestCelsius, std::chars_format::fixed, 1);
        std::string_view celsius = error == std::errc()
                                       ? std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()))
                                       : std::string_view("?");
        text = "Hottest CPU/GPU sensor: " + *hottestKey + " " + std::string(celsius) + "\u00B0C.";
    } else {
        text = "No CPU or GPU temperature is available right now; macOS controls the fans.";
    }
    // Added in both cases. The figures are literals that match the defaults of FanEngine::Limits,
    // so a change there must be made here too.
    text += " Thermal protection runs the fans at Max from 95\u00B0C until every CPU/GPU sensor is below 85\u00B0C.";
    return text;
}

ThermalProtectionObservation ThermalProtectionObservation::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "thermal observation");
    ThermalProtectionObservation observation;
    observation.sampledAt = {json::required<double>(object, "sampledAt")};
    observation.hottestCelsius = json::optional<double>(object, "hottestCelsius");
    observation.hottestKey = json::optional<std::string>(object, "hottestKey");
    observation.validReadings = json::required<Readings>(object, "validReadings");
    observation.reason = json::required<std::string>(object, "reason");
    return observation;
}

json::Json ThermalProtectionObservation::toJson() const {
    json::Json object = json::Json::object();
    json::put(object, "sampledAt", sampledAt.secondsSinceReferenceDate);
    json::put(object, "hottestCelsius", hottestCelsius);
    json::put(object, "hottestKey", hottestKey);
    json::put(object, "validReadings", validReadings);
    json::put(object, "reason", reason);
    return object;
}

// --- FanHelperStatus

FanHelperStatus::FanHelperStatus(bool canControl, bool ownsFans, bool boosted, std::string text,
                                 std::vector<ControlledFan> readFans, std::optional<std::string> error)
    : supported(canControl), controlling(ownsFans), safetyBoost(boosted), message(std::move(text)),
      commandError(std::move(error)), fans(std::move(readFans)) {}

bool FanHelperStatus::externallyControlled() const {
    // The order decides: a named external controller settles it at once, then a set engine or the
    // helper's own control rules it out, and only a status with none of these is judged by its
    // fans, where one in manual mode is enough.
    if (externalController) return true;
    if (engine || controlling) return false;
    for (const auto& fan : fans)
        if (fan.manual()) return true;
    return false;
}

// Texts that quote outside bytes (a refused request, a key name) may not be UTF-8; they are repaired
// with U+FFFD, so that the status is always a document and never an empty reply.
std::string FanHelperStatus::encode() const {
    // The -1 gives compact output without line breaks, and false leaves non-ASCII text such as °
    // as UTF-8 instead of escaping it.
    return toJson().dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

FanHelperStatus FanHelperStatus::decode(std::span<const std::uint8_t> bytes) { return fromJson(json::parse(bytes)); }

FanHelperStatus FanHelperStatus::decode(std::string_view bytes) { return fromJson(json::parse(bytes)); }

FanHelperStatus FanHelperStatus::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "status");
    // Constructor arguments are evaluated in no fixed order, so these reads must not depend on one
    // another.
    FanHelperStatus status(json::required<bool>(object, "supported"), json::required<bool>(object, "controlling"),
                           json::required<bool>(object, "safetyBoost"), json::required<std::string>(object, "message"),
                           json::required<std::vector<ControlledFan>>(object, "fans"),
                           json::optional<std::string>(object, "commandError"));
    // Taken from the document, so that a decoded status shows its sender's version.
    status.protocolVersion = json::required<std::int64_t>(object, "protocolVersion");
    // The fields from here on are read as optional: a document without them still decodes, and an
    // empty value tells that the sender gave none.
    status.engine = json::optional<std::int64_t>(object, "engine");
    status.helperBuild = json::optional<std::string>(object, "helperBuild");
    status.updateMaximumPinned = json::optional<bool>(object, "updateMaximumPinned");
    status.startupCoolingRetained = json::optional<bool>(object, "startupCoolingRetained");
    status.thermalObservation = json::optional<ThermalProtectionObservation>(object, "thermalObservation");
    status.thermalSources = json::optional<std::vector<std::string>>(object, "thermalSources");
    status.fanCountReported = json::optional<std::int64_t>(object, "fanCountReported");
    status.policy = json::optional<FanPolicy>(object, "policy");
    status.reason = json::optional<std::string>(object, "reason");
    status.externalController = json::optional<std::string>(object, "externalController");
    status.temperatureUnknown = json::optional<bool>(object, "temperatureUnknown");
    status.sleeping = json::optional<bool>(object, "sleeping");
    return status;
}

json::Json FanHelperStatus::toJson() const {
    // A new field needs a line here and one in fromJson(); without the second it is written but
    // lost on decoding.
    json::Json object = json::Json::object();
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "engine", engine);
    json::put(object, "supported", supported);
    json::put(object, "controlling", controlling);
    json::put(object, "safetyBoost", safetyBoost);
    json::put(object, "message", message);
    json::put(object, "commandError", commandError);
    json::put(object, "helperBuild", helperBuild);
    json::put(object, "updateMaximumPinned", updateMaximumPinned);
    json::put(object, "startupCoolingRetained", startupCoolingRetained);
    json::put(object, "thermalObservation", thermalObservation);
    json::put(object, "thermalSources", thermalSources);
    json::put(object, "fanCountReported", fanCountReported);
    json::put(object, "fans", fans);
    json::put(object, "policy", policy);
    json::put(object, "reason", reason);
    json::put(object, "externalController", externalController);
    json::put(object, "temperatureUnknown", temperatureUnknown);
    json::put(object, "sleeping", sleeping);
    return object;
}

} // namespace ostrel
