#pragma once

// A simulated Mac described as data: identity, thermal constants, firmware behaviour, fans,
// SMC keys, HID services, storage, battery and power source. Loaded from the JSON files in
// Profiles/. Plain values; no thread confinement.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::sim {

// How the firmware lets a fan into manual mode.
enum class ManualEntry {
    direct, // a mode write takes effect at once (Intel)
    unlock, // mode writes are refused until "Ftst" holds 1
    late,   // accepted, but the fan enters manual mode only after `lateSeconds`
    never,  // accepted and ignored: the fan stays under the firmware
};

// The size an SMC type has on real firmware ("ui32" 4 bytes, "si8 " 1 byte, "sp78" 2 bytes …);
// nothing for a type whose size varies ("hex_", "ioft", "ch8*" …).
std::optional<std::uint32_t> naturalSize(const std::string& type);

struct ThermalConstants {
    double ambient = 25;       // °C
    double idleWatts = 8;      // heat at no load
    double loadWatts = 100;    // extra heat at full load
    double gpuShare = 0.85;    // the GPU's share of the load's heat
    double conductance = 0.75; // W/K to ambient with the fans stopped
    double fanCooling = 2.0;   // extra conductance factor at full fan speed
    double capacity = 60;      // J/K

    static ThermalConstants fromJson(const json::Json& value);
};

struct FanProfile {
    double minimum = 0;                    // reported F<i>Mn
    double maximum = 0;                    // reported F<i>Mx
    std::optional<double> floor;           // lowest speed the firmware runs in manual mode (default: minimum)
    std::optional<double> physicalMaximum; // fastest the fan really turns (default: maximum)
    double rampRpmPerSecond = 1500;
    std::string modeKey = "md"; // "md" (F<i>md) or "Md" (F<i>Md)
    int initialMode = 0;

    static FanProfile fromJson(const json::Json& value);
};

// A temperature key: source node ("cpu", "gpu", "ambient", "battery", "ssd"), how much of the
// node's rise above ambient it sees, and an offset.
struct SensorProfile {
    std::string key;
    std::string type = "flt ";
    std::string source = "cpu";
    double mix = 1;
    double offset = 0;

    static SensorProfile fromJson(const json::Json& value);
};

// Any other key: a fixed number encoded by its type, or raw bytes in hexadecimal. The size may be
// left out for a type of one size.
struct StaticKeyProfile {
    std::string key;
    std::string type;
    std::uint32_t size = 0;
    std::optional<double> value;
    std::optional<std::string> hex;

    static StaticKeyProfile fromJson(const json::Json& value);
};

struct HIDServiceProfile {
    json::Json product;                     // usually a string; anything else is modelled too
    std::optional<std::int64_t> registryID; // absent: the service offers none
    std::optional<std::string> source;      // absent: the service has no temperature event
    double mix = 1;
    double offset = 0;

    static HIDServiceProfile fromJson(const json::Json& value);
};

struct StorageProfile {
    json::Json properties = json::Json::object();
    std::int32_t pluginStatus = 0;
    bool pluginPresent = true;
    std::string interface = "smart"; // "smart", "none" or "noRead"
    std::int32_t readStatus = 0;
    double offset = 8; // °C above the SSD's node

    static StorageProfile fromJson(const json::Json& value);
};

struct MachineProfile {
    std::string name;
    std::string model;
    std::string brand;
    std::string osVersion;
    ThermalConstants thermal;
    ManualEntry manualEntry = ManualEntry::direct;
    double lateSeconds = 3;
    double autoStart = 60;           // °C where the firmware starts raising the fans
    double autoFull = 95;            // °C where it reaches their maximum
    std::string fanKeyType = "flt "; // "flt " or "fpe2"
    bool unlockKey = false;          // "Ftst"
    bool forceMask = false;          // "FS! "
    std::vector<FanProfile> fans;
    std::vector<SensorProfile> sensors;
    std::vector<StaticKeyProfile> keys;
    std::vector<HIDServiceProfile> hid;
    std::vector<StorageProfile> storage;
    std::optional<std::string> batteryUnit; // "centiCelsius" or "deciKelvin"; absent: no battery
    std::string powerSource = "AC Power";

    static MachineProfile fromJson(const json::Json& value);
    // Reads a profile file; throws json::JsonDecodeError or std::runtime_error.
    static MachineProfile load(const std::string& path);
    // A profile by name from the profile folder ("mac14-5"), or a path to a file (with a "/").
    static MachineProfile named(const std::string& nameOrPath);
};

} // namespace ostrel::sim
