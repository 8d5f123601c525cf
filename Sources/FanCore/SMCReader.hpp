#pragma once

// The application's one source of telemetry: owns the SMC connection, discovers the temperature
// keys, and turns every sample into one TelemetrySnapshot with the independent providers'
// readings and the fans. Recovers from a lost SMC by itself with a growing back-off.
//
// Threads: called from the application's serial telemetry queue. `lock_` guards every field and
// is held for the whole of each public operation (a sample with every SMC, HID, storage and
// battery read included), so a rescan, a wake reset or a settings change never overlaps a
// sample. `model_` never changes and is read without the lock.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FanCore/IndependentProviders.hpp"
#include "FanCore/SMCDiscoveryRetry.hpp"
#include "FanCore/SMCTelemetryTransport.hpp"
#include "FanCore/SensorCatalog.hpp"
#include "FanCore/TemperatureResolver.hpp"

namespace ostrel {

class SMCReader {
public:
    static constexpr double fullSweepInterval = 30;
    // The keys the menu shows besides CPU and GPU, read on every compact sample.
    static constexpr std::array<std::string_view, 14> menuKeys{"TB0T", "TB1T", "TB2T", "TaLP", "TaRF", "Ts0P", "Ts1P",
                                                               "TCHP", "TPSP", "TaLT", "TaRT", "TW0P", "TH0a", "TH0x"};

    // The live reader: the machine's identity, the SMC user client, the system uptime and the
    // live providers. Opens no connection.
    SMCReader();
    SMCReader(std::string model, std::string chip, std::optional<std::string> storageModel,
              std::shared_ptr<SMCTelemetryReadTransport> transport, std::function<double()> uptime,
              TelemetryIndependentProviders providers);
    ~SMCReader();

    SMCReader(const SMCReader&) = delete;
    SMCReader& operator=(const SMCReader&) = delete;

    const std::string& model() const { return model_; }

    // Never fails: failures become readings and sentences inside the snapshot.
    TelemetrySnapshot sample();
    void reset();
    void resetForWake();
    void setDetailed(bool on);
    void setStorageTemperatureEnabled(bool on);

private:
    // The sample's SMC sentence, or none; `carried` tells whether the connection was open already.
    std::optional<std::string> prepareSMC(bool& carried);
    std::optional<std::string> checkLink();
    void discover();
    void invalidate();
    // Closes, arms the back-off and remembers the sentence, which it returns.
    std::string failSMC(std::string sentence);
    void clearBackoff();
    std::vector<FanReading> readFans(std::optional<int>& fanCount);

    static std::optional<std::string> identity(const char* name, std::optional<std::size_t> maximum);

    std::shared_ptr<SMCTelemetryReadTransport> transport_;
    TelemetryIndependentProviders providers_;
    std::function<double()> uptime_;
    SMCDiscoveryRetry retry_;
    std::optional<std::string> lastSMCFailure_;
    std::vector<std::string> temperatureKeys_; // sorted
    int scanIssues_ = 0;
    TemperatureResolver temperatures_;
    std::vector<SensorDescriptor> descriptors_; // parallel to temperatureKeys_
    std::mutex lock_;
    const std::string model_;
    const std::string chip_;
    const std::optional<std::string> storageModel_;
    bool storageTemperatureEnabled_ = true;
    bool detailed_ = true;
    // The keys read between full sweeps, in key order. They outlive an invalidation; the two
    // lists below are only used while temperatureKeys_ (of the same discovery) is not empty.
    std::vector<std::string> compactKeys_;
    std::vector<std::size_t> compactIndex_; // position of each compact key in temperatureKeys_
    std::vector<bool> inCompact_;           // parallel to temperatureKeys_
    double nextFullSweep_ = 0;
    // The readings of the last full sweep, in the order of the keys read then. Keys only change by
    // a discovery (which empties this) or an invalidation (which empties the keys), so whenever
    // both are non-empty this is parallel to temperatureKeys_.
    std::vector<SensorReading> lastFull_;
    std::vector<SensorReading> lastHID_;
};

} // namespace ostrel
