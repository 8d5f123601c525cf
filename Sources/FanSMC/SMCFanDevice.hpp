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
#include <utility>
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

    // One control pass, for its lifetime. Within it "FNum" is read once (by reconnectIfNeeded() or the
    // first reading) and the pass's fan reading serves setSystem() until anything is written, after
    // which the fans are read again. Outside a pass every call reads what it needs.
    class Pass {
    public:
        explicit Pass(SMCFanDevice& device) : device_(device) { device_.pass_.emplace(); }
        ~Pass() { device_.pass_.reset(); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        SMCFanDevice& device_;
    };

    // Opens a new connection when "FNum" no longer answers; the unlock state is kept, what was known
    // of the old connection is not.
    void reconnectIfNeeded();
    // Forgets every key's size and type and the fans' limits (after a wake the firmware may answer
    // differently).
    void forgetAfterWake();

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
    struct PassState {
        std::optional<double> count;                    // "FNum" as read in this pass
        std::optional<std::vector<ControlledFan>> fans; // this pass's reading, until a write
    };

    std::int32_t setMode(std::int64_t fan, std::int32_t mode) const;
    bool ftstAvailable();
    void unlock();
    // After any write the pass's reading no longer says what the fans are doing.
    void wrote() const {
        if (pass_) pass_->fans.reset();
    }
    void forgetConnection();

    std::string model_;
    std::string chip_;
    std::uint32_t connection_ = 0;
    bool unlockedFtst_ = false;
    std::optional<bool> hasFtst_;
    // Each key's size and type for as long as connection_ lives, so a read is one SMC call.
    mutable TQSMCKeyCache keys_;
    // Each fan's fixed minimum and maximum by index, read once per connection and dropped with it and
    // at a wake.
    mutable std::map<std::int64_t, std::pair<double, double>> limits_;
    mutable std::optional<PassState> pass_;
};

// "0x"-less upper-case hexadecimal of a 32-bit status, as the fan sentences write it.
std::string fanStatusHex(std::int32_t status);

} // namespace ostrel
