#pragma once

// The daemon's and the updater's fan device: one SMC user-client connection, fan readings as
// ControlledFan records, manual targets, the hand-back to macOS, the "Ftst" unlock of Macs without an
// Intel processor, and the updater's wait for every fan at maximum.
//
// Not thread-safe and without a lock: each instance is confined to one queue (the daemon's
// "Ostrel.FanService", the updater's main flow). Every call blocks on the SMC.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CSMC/CSMC.hpp"
#include "FanControlCore/FanHelperStatus.hpp"

namespace ostrel {

class SMCFanDevice {
public:
    // The most fans "FNum" may report.
    static constexpr std::int64_t maximumFanCount = 8;

    // Throws FanControlError "AppleSMC could not be opened".
    SMCFanDevice();
    ~SMCFanDevice();
    SMCFanDevice(const SMCFanDevice&) = delete;
    SMCFanDevice& operator=(const SMCFanDevice&) = delete;

    const std::string& model() const { return model_; }
    const std::string& chip() const { return chip_; }
    bool isIntel() const;
    bool unlockedFtst() const { return unlockedFtst_; }
    std::uint32_t connection() const { return connection_; }

    // Opens a new connection when "FNum" no longer answers; the unlock state is kept.
    void reconnectIfNeeded();
    // Forgets every key's size and type (after a wake the firmware may answer differently).
    void forgetKeyInformation() { keys_.clear(); }

    // A key's value in its natural unit; nothing when it cannot be read, decoded, or is not finite.
    std::optional<double> read(const std::string& key) const;
    // A key's four-character type, from the key information once it is known.
    std::optional<std::string> type(const std::string& key) const;
    // Every key the SMC lists, in index order; empty when it lists none.
    std::vector<std::string> allKeys() const;

    // The following throw FanControlError with the sentence the daemon reports.
    std::int64_t fanCount() const;
    std::vector<ControlledFan> readFans() const;
    void setManual(const std::map<std::int64_t, double>& targets, const std::vector<ControlledFan>& current,
                   const std::set<std::int64_t>& stuckManualFans);
    void setSystem(const std::optional<std::vector<std::int64_t>>& ids);
    // Best effort when the fans cannot be read: mode 0 for every given fan index and the unlock reset,
    // whatever each write answers. Forced fans must never stay forced because a reading fails.
    void setSystemUnread(const std::vector<std::int64_t>& ids);
    void assumeUnlocked();
    // Waits on the monotonic clock, so that a wall-clock change cannot stretch or cut the wait.
    void holdMaximum(double timeout);

private:
    std::int32_t setMode(std::int64_t fan, std::int32_t mode) const;
    bool ftstAvailable();
    void unlock();

    std::string model_;
    std::string chip_;
    std::uint32_t connection_ = 0;
    bool unlockedFtst_ = false;
    std::optional<bool> hasFtst_;
    // Each key's size and type for as long as connection_ lives, so a read is one SMC call.
    mutable TQSMCKeyCache keys_;
};

// "0x"-less upper-case hexadecimal of a 32-bit status, as the fan sentences write it.
std::string fanStatusHex(std::int32_t status);

} // namespace ostrel
