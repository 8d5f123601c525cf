#pragma once

// The simulated Mac's hardware: SMC key store with firmware results, fans that ramp toward
// their targets under the firmware or in manual mode, a thermal model in which load heats and
// fan speed cools, HID temperature services, block storage with its SMART page, the battery,
// the power source, the machine identity, faults per key and the log of every SMC write.
//
// Not thread-safe: MachineService guards one instance with its mutex. Time moves only through
// step(), so tests drive fan ramps and heating without sleeping.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/SMC/IOReturn.hpp"
#include "Platform/SMC/SMCKeyData.hpp"
#include "Simulator/MachineProfile.hpp"

namespace ostrel::sim {

// Who sends an SMC call: writes need root.
struct Caller {
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
};

enum class FaultKind { absent, wrongType, wrongSize, errorResult, shortAnswer, notANumber, infinite };

struct KeyFault {
    FaultKind kind = FaultKind::absent;
    std::string type = "ui16";               // wrongType: the type the key claims (with `size`)
    std::uint32_t size = 2;                  // wrongType, wrongSize: the size the key claims
    bool payloadOnly = false;                // the fault hits the value read, not the key information
    std::uint8_t result = smc::kResultError; // errorResult: the result byte of reads
    std::uint32_t outputSize = 40;           // shortAnswer: the record size returned
};

struct WriteLogEntry {
    std::uint64_t sequence = 0;
    double time = 0;
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    std::string key;
    std::vector<std::uint8_t> bytes;
    bool accepted = false;
    std::uint8_t result = 0;
    ioreturn::Status status = ioreturn::kSuccess;
    bool foreign = false; // another program forcing the fans through the control channel

    json::Json toJson() const;
};

// SMC calls by the record's command since the machine started.
struct SMCCallCounts {
    std::uint64_t keyInfo = 0;    // command 9
    std::uint64_t read = 0;       // command 5
    std::uint64_t write = 0;      // command 6
    std::uint64_t keyAtIndex = 0; // command 8
    std::uint64_t other = 0;

    std::uint64_t total() const { return keyInfo + read + write + keyAtIndex + other; }
};

// A part of the machine that can stop answering on its own, as on a real Mac where each is its own
// service: the SMC's user client, the HID event system (client creation or the service list
// alone), block storage and the battery's registry entry.
enum class Outage { smc, hid, hidClient, hidServices, storage, battery };
std::optional<Outage> outageNamed(const std::string& name);

struct FanView {
    double actual = 0;
    double target = 0;     // what F<i>Tg reads
    std::uint8_t mode = 0; // what the mode key reads
    bool manual = false;   // the firmware follows the written target
};

class SimulatedMac {
public:
    explicit SimulatedMac(MachineProfile profile);

    const MachineProfile& profile() const { return profile_; }
    double time() const { return time_; }

    // Advances the machine by `seconds` (in small steps: fans ramp, temperatures move).
    void step(double seconds);

    // One user-client call with the 80-byte record. `outputSize` is the size of the returned
    // record (80, or less under a short-answer fault). A non-zero status is the call's own.
    ioreturn::Status smcCall(const smc::SMCKeyData& input, smc::SMCKeyData& output, std::uint32_t& outputSize,
                             const Caller& caller);

    // Control.
    void setLoad(double load);
    double load() const { return load_; }
    // Pins a temperature: an SMC key, "node:cpu", "node:gpu", "node:ambient", "battery" or "ssd".
    // nullopt releases it. False for an unknown name.
    bool pinTemperature(const std::string& name, std::optional<double> celsius);
    bool setFault(const std::string& key, std::optional<KeyFault> fault);
    // Another program forcing a fan (rpm) or letting it go (nullopt). False for a bad fan index.
    bool forceForeign(int fan, std::optional<double> rpm);
    void setPowerSource(std::string source) { powerSource_ = std::move(source); }
    const std::string& powerSource() const { return powerSource_; }
    void sleep();
    void wake() { asleep_ = false; }
    bool asleep() const { return asleep_; }
    void reset();
    void setOutage(Outage outage, bool gone);
    bool out(Outage outage) const { return outages_.count(outage) != 0; }

    // The newest kMaxWriteLog writes; older ones are dropped and counted.
    static constexpr std::size_t kMaxWriteLog = 4096;
    std::vector<WriteLogEntry> writeLog() const { return {writeLog_.begin(), writeLog_.end()}; }
    const std::deque<WriteLogEntry>& writeLogEntries() const { return writeLog_; }
    std::uint64_t writeLogDropped() const { return writeLogDropped_; }
    std::uint64_t smcCalls() const { return smcCalls_.total(); }
    const SMCCallCounts& smcCallCounts() const { return smcCalls_; }
    // Reads (command 5) of one key since the machine started.
    std::uint64_t keyReads(const std::string& key) const;
    void clearWriteLog() { writeLog_.clear(); }
    // Drops the entries up to and including `sequence` (a reader that has seen them).
    void clearWriteLog(std::uint64_t through);

    // Other hardware.
    json::Json hidClient() const;
    // The services that match the usage page and usage; only the temperature sensors' pair matches.
    json::Json hidServices(std::int64_t usagePage, std::int64_t usage);
    // Levels of the temperature event's level field; any other event type or field reads nothing.
    json::Json hidTemperatures(const std::vector<std::uint64_t>& handles, std::int64_t eventType,
                               std::int64_t field) const;
    std::size_t hidListings() const { return hidListings_; }
    std::size_t storageRequests() const { return storageRequests_; }
    json::Json storageDevices() const;
    json::Json storagePlugin(std::uint64_t handle) const;
    json::Json storageInterface(std::uint64_t handle) const;
    json::Json storageSmart(std::uint64_t handle) const;
    json::Json registryService(const std::string& className) const;
    std::optional<std::string> sysctl(const std::string& name) const;

    // Inspection.
    std::size_t fanCount() const { return fans_.size(); }
    FanView fan(std::size_t index) const;
    double nodeTemperature(const std::string& node) const;
    std::optional<double> keyValue(const std::string& key) const;
    json::Json state() const;

private:
    enum class Role {
        fixed,
        sensor,
        fanActual,
        fanTarget,
        fanMinimum,
        fanMaximum,
        fanMode,
        fanCount,
        unlock,
        forceMask,
        keyCount
    };

    struct Key {
        std::string name;
        char type[5] = {};
        std::uint32_t size = 0;
        Role role = Role::fixed;
        int fan = -1;
        std::string source;          // sensors
        double mix = 1, offset = 0;  // sensors
        std::uint8_t bytes[32] = {}; // fixed keys
    };

    struct Fan {
        FanProfile profile;
        double actual = 0;
        double requestedTarget = 0;
        std::uint8_t modeByte = 0;     // the mode key's content
        bool manual = false;           // entered manual mode
        std::optional<double> enterAt; // late entry: when manual mode begins
        std::optional<double> foreignTarget;
    };

    void build();
    const Key* find(std::uint32_t packed) const;
    double sourceTemperature(const std::string& source) const;
    double keyNumber(const Key& key) const;
    void encodeKey(const Key& key, std::uint8_t out[32]) const;
    bool fanForced(std::size_t index) const;
    double fanGoal(std::size_t index) const;
    double hottest() const;
    std::uint8_t write(const Key& key, const std::uint8_t* bytes, std::uint32_t size);
    void integrate(double dt);

    MachineProfile profile_;
    std::map<std::uint32_t, Key> keys_;
    std::vector<std::uint32_t> keyOrder_;
    std::vector<Fan> fans_;
    std::map<std::string, KeyFault> faults_;
    std::map<std::string, double> pinned_;
    void logWrite(WriteLogEntry entry);
    std::deque<WriteLogEntry> writeLog_;
    std::uint64_t writeLogDropped_ = 0;
    std::uint64_t nextSequence_ = 1;
    double time_ = 0;
    double load_ = 0;
    double cpu_ = 0;
    double gpu_ = 0;
    std::uint8_t unlockByte_ = 0;
    std::uint16_t forceMask_ = 0;
    std::string powerSource_;
    bool asleep_ = false;
    std::set<Outage> outages_;
    std::size_t hidListings_ = 0;
    mutable std::size_t storageRequests_ = 0; // counted by the const storage answers
    SMCCallCounts smcCalls_;
    std::map<std::uint32_t, std::uint64_t> readsByKey_; // by packed key
};

// Encodes a number in an SMC type ("flt ", "fpe2", "sp78"..., "ui8 ", "ui16", "ui32", "fp88",
// "si8 ", "si16", "flag"); other types are zero bytes.
void encodeNumber(const char type[4], std::uint32_t size, double value, std::uint8_t out[32]);
// The reverse for the fan keys' types; nullopt for anything else.
std::optional<double> decodeNumber(const char type[4], std::uint32_t size, const std::uint8_t* bytes);

} // namespace ostrel::sim
