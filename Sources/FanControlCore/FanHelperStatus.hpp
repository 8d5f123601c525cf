#pragma once

// The daemon's status document and the fan values it carries. Plain values: any thread may build,
// encode, decode or test them. The verified-floor table is constant.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FanControlCore/FanPolicy.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

// A point in time as seconds since 1 January 2001 00:00:00 UTC, the form the status document writes.
struct ReferenceDate {
    static constexpr double unixOffset = 978307200; // 2001-01-01 in seconds since 1970

    double secondsSinceReferenceDate = 0;

    static ReferenceDate now(); // wall clock

    friend bool operator==(const ReferenceDate&, const ReferenceDate&) = default;
    friend auto operator<=>(const ReferenceDate&, const ReferenceDate&) = default;
};

// One fan as the daemon reads it. Speeds in rpm.
struct ControlledFan {
    std::int64_t id = 0;
    double minimum = 0;
    double maximum = 0;
    double actual = 0;
    double target = 0;
    std::int64_t mode = 0; // 0 and 3 automatic, 1 manual
    std::optional<double> controlMinimum;

    // Whether the fan may be driven at all.
    bool valid() const;
    // The floor below which the engine never commands the fan.
    double allowedMinimum() const { return controlMinimum.value_or(minimum); }
    bool manual() const { return mode == 1; }

    friend bool operator==(const ControlledFan&, const ControlledFan&) = default;

    static ControlledFan fromJson(const json::Json& value);
    json::Json toJson() const;
};

// Verified lower speed floors of particular machines.
struct VerifiedFanMinimum {
    static std::optional<double> controlMinimum(std::string_view model, std::int64_t fanCount, double reportedMinimum,
                                                double maximum);
};

// What the thermal protection saw at its last sample.
struct ThermalProtectionObservation {
    using Readings = std::map<std::string, double, std::less<>>;

    ReferenceDate sampledAt;
    std::optional<double> hottestCelsius;
    std::optional<std::string> hottestKey;
    Readings validReadings; // usable CPU and GPU readings, key -> °C
    std::string reason;     // FanEngine::Reason raw value

    // One line for the application's notice; locale-independent.
    std::string diagnosticText() const;

    friend bool operator==(const ThermalProtectionObservation&, const ThermalProtectionObservation&) = default;

    static ThermalProtectionObservation fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct FanHelperStatus {
    static constexpr std::int64_t currentProtocolVersion = 2;

    std::int64_t protocolVersion = currentProtocolVersion;
    std::optional<std::int64_t> engine;
    bool supported = false;
    bool controlling = false;
    bool safetyBoost = false;
    std::string message;
    std::optional<std::string> commandError;
    std::optional<std::string> helperBuild;
    std::optional<bool> updateMaximumPinned;
    std::optional<bool> startupCoolingRetained;
    std::optional<ThermalProtectionObservation> thermalObservation;
    std::optional<std::vector<std::string>> thermalSources;
    std::optional<std::int64_t> fanCountReported;
    std::vector<ControlledFan> fans;
    std::optional<FanPolicy> policy;
    std::optional<std::string> reason;
    std::optional<std::string> externalController;
    std::optional<bool> temperatureUnknown;
    std::optional<bool> sleeping;

    FanHelperStatus(bool supported, bool controlling, bool safetyBoost, std::string message,
                    std::vector<ControlledFan> fans, std::optional<std::string> commandError = std::nullopt);

    // Another program holds the fans: named outright, or inferred from a manual fan in a document
    // from a daemon that reports no engine and does not control them itself.
    bool externallyControlled() const;

    friend bool operator==(const FanHelperStatus&, const FanHelperStatus&) = default;

    // Compact JSON. Throws json::JsonEncodeError when a number is not finite.
    std::string encode() const;
    // Form only: any version and invalid fans are accepted. Throws json::JsonDecodeError.
    static FanHelperStatus decode(std::span<const std::uint8_t> bytes);
    static FanHelperStatus decode(std::string_view bytes);

    static FanHelperStatus fromJson(const json::Json& value);
    json::Json toJson() const;
};

} // namespace ostrel
