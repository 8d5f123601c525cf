#pragma once

// Judges one raw SMC temperature read and assembles a sample's snapshot.
// TemperatureResolver is a value owned by SMCReader and changed only under the reader's lock on
// the telemetry queue. TelemetryProviderPolicy is pure.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FanCore/SensorCatalog.hpp"
#include "FanCore/Telemetry.hpp"

namespace ostrel {

class TemperatureResolver {
public:
    static constexpr double maximumHeldAge = 10.0;
    static constexpr double inactiveResponseTolerance = 0.001;

    TemperatureResolver() = default;

    void reset() { lastValid_.clear(); }

    SensorReading resolve(const std::string& key, const std::string& model, const std::string& chip,
                          std::optional<double> value, const std::optional<std::string>& dataType,
                          const std::optional<std::string>& error, Date at,
                          const std::optional<SensorDescriptor>& descriptor);
    // Same, with the caller's cached descriptor by pointer (no copy on the hot path).
    SensorReading resolve(const std::string& key, const std::string& model, const std::string& chip,
                          std::optional<double> value, const std::optional<std::string>& dataType,
                          const std::optional<std::string>& error, Date at, const SensorDescriptor* descriptor);

    // The fixed values some Apple M2 machines return for idle CPU sensors.
    static bool isInactiveResponse(std::optional<double> value, const std::string& key, const std::string& model,
                                   const std::string& chip);

    // For diagnostics: the held readings by key.
    const std::map<std::string, SensorReading>& lastValid() const { return lastValid_; }

private:
    std::map<std::string, SensorReading> lastValid_;
};

struct TelemetryProviderPolicy {
    static TelemetrySnapshot snapshot(Date at, const std::string& model, std::vector<SensorReading> smc,
                                      std::vector<SensorReading> independent, std::vector<FanReading> fans,
                                      const std::optional<std::string>& smcError, int scanIssues, double durationMS,
                                      const std::optional<std::string>& storageModel, std::optional<int> fanCount);
    // A plausible SMC fan count (whole, 0…8), else absent.
    static std::optional<int> fanCount(std::optional<double> value);
};

// The shortest decimal text that reads back as the same double ("6.699999809265137").
std::string shortestDecimal(double value);

} // namespace ostrel
