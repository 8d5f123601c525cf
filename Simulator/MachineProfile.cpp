/*
 * Turns a JSON description of a machine into checked plain values. MachineProfile::fromJson walks
 * the document from the top, hands nested objects to the fromJson of their own type and lets
 * exceptions pass through, so a caller gets a complete profile or none. Members missing from the
 * JSON keep the defaults set in the header, and range checks run on the result, defaults included.
 * load feeds it the text of a file, and named only works out which file that is.
 */
#include "Simulator/MachineProfile.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::sim {

namespace {

// Leaves the field untouched when the lookup yields nothing, so the initialisers in the header
// serve as the defaults.
template <typename T>
void read(const json::Json& object, const char* key, T& field) {
    if (auto value = json::optional<T>(object, key)) field = *value;
}

// A missing or null member gives an empty list; any other value that is not an array is an error.
// One bad element throws and the whole list is lost, so a returned list has the order and length
// of the array in the file.
template <typename T>
std::vector<T> list(const json::Json& object, const char* key) {
    std::vector<T> out;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return out;
    if (!it->is_array()) throw json::JsonDecodeError(std::string("member \"") + key + "\" is not an array");
    for (const auto& item : *it) out.push_back(T::fromJson(json::expectObject(item, key)));
    return out;
}

void checkKey(const std::string& key) {
    if (key.size() != 4) throw json::JsonDecodeError("SMC key \"" + key + "\" is not four characters");
}

void checkType(const std::string& type) {
    if (type.size() != 4) throw json::JsonDecodeError("SMC type \"" + type + "\" is not four characters");
}

} // namespace

ThermalConstants ThermalConstants::fromJson(const json::Json& value) {
    ThermalConstants t;
    json::expectObject(value, "thermal");
    read(value, "ambient", t.ambient);
    read(value, "idleWatts", t.idleWatts);
    read(value, "loadWatts", t.loadWatts);
    read(value, "gpuShare", t.gpuShare);
    read(value, "conductance", t.conductance);
    read(value, "fanCooling", t.fanCooling);
    read(value, "capacity", t.capacity);
    // Zero is refused along with negatives: without conductance heat could never leave, and
    // without capacity any heat would change the temperature infinitely fast.
    if (t.conductance <= 0 || t.capacity <= 0) throw json::JsonDecodeError("thermal constants must be positive");
    return t;
}

FanProfile FanProfile::fromJson(const json::Json& value) {
    FanProfile f;
    f.minimum = json::required<double>(value, "min");
    f.maximum = json::required<double>(value, "max");
    // The two limits stay empty when absent instead of being filled in here, so whoever uses the
    // profile has to fall back to minimum and maximum.
    f.floor = json::optional<double>(value, "floor");
    f.physicalMaximum = json::optional<double>(value, "physicalMax");
    read(value, "ramp", f.rampRpmPerSecond);
    read(value, "modeKey", f.modeKey);
    read(value, "initialMode", f.initialMode);
    if (f.modeKey != "md" && f.modeKey != "Md") throw json::JsonDecodeError("modeKey must be \"md\" or \"Md\"");
    // Held as an int so that 256 or -1 is refused here instead of wrapping round in a byte later.
    if (f.initialMode < 0 || f.initialMode > 255) throw json::JsonDecodeError("initialMode is not a byte");
    return f;
}

SensorProfile SensorProfile::fromJson(const json::Json& value) {
    SensorProfile s;
    s.key = json::required<std::string>(value, "key");
    read(value, "type", s.type);
    read(value, "source", s.source);
    read(value, "mix", s.mix);
    read(value, "offset", s.offset);
    checkKey(s.key);
    checkType(s.type);
    // A sensor has no size member, so its type has to imply one: "sp78" gives 2 and passes, "hex_"
    // gives nothing and is refused.
    if (!naturalSize(s.type)) throw json::JsonDecodeError("sensor type \"" + s.type + "\" has no fixed size");
    return s;
}

std::optional<std::uint32_t> naturalSize(const std::string& type) {
    if (type == "flt " || type == "ui32" || type == "si32") return 4;
    if (type == "ui8 " || type == "si8 " || type == "flag") return 1;
    if (type == "ui16" || type == "si16" || type == "fpe2" || type == "fp88") return 2;
    // Covers the remaining fixed-point types by prefix, "sp78" among them. The length is tested
    // here because StaticKeyProfile::fromJson asks for the size before it has checked the type.
    if (type.size() == 4 && (type.compare(0, 2, "sp") == 0 || type.compare(0, 2, "fp") == 0)) return 2;
    if (type == "ui64" || type == "si64") return 8;
    return std::nullopt;
}

StaticKeyProfile StaticKeyProfile::fromJson(const json::Json& value) {
    StaticKeyProfile k;
    k.key = json::required<std::string>(value, "key");
    k.type = json::required<std::string>(value, "type");
    std::optional<int> size = json::optional<int>(value, "size");
    if (!size && !naturalSize(k.type)) throw json::JsonDecodeError("key \"" + k.key + "\" needs a size");
    // An explicit size wins over the one the type implies, so "ui16" with size 4 stays at 4. A
    // negative size becomes a huge unsigned number, -1 turning into 4294967295, and fails the
    // range check below.
    k.size = size ? static_cast<std::uint32_t>(*size) : *naturalSize(k.type);
    k.value = json::optional<double>(value, "value");
    k.hex = json::optional<std::string>(value, "hex");
    checkKey(k.key);
    checkType(k.type);
    if (k.size < 1 || k.size > 32) throw json::JsonDecodeError("key size outside 1...32");
    // Two digits make one byte, so a size of 2 needs exactly four digits.
    if (k.hex && k.hex->size() != 2 * k.size) throw json::JsonDecodeError("hex bytes do not match the size");
    // The machine converts them digit pair by digit pair; a sign or a stray character must not reach it.
    if (k.hex && k.hex->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw json::JsonDecodeError("hex bytes of \"" + k.key + "\" are not hexadecimal digits");
    return k;
}

HIDServiceProfile HIDServiceProfile::fromJson(const json::Json& value) {
    HIDServiceProfile h;
    // A missing product and an explicit null both end up as JSON null; other kinds of value are
    // kept unchecked.
    h.product = value.contains("product") ? value["product"] : json::Json();
    h.registryID = json::optional<std::int64_t>(value, "registryID");
    h.source = json::optional<std::string>(value, "source");
    read(value, "mix", h.mix);
    read(value, "offset", h.offset);
    return h;
}

StorageProfile StorageProfile::fromJson(const json::Json& value) {
    StorageProfile s;
    if (value.contains("properties")) s.properties = json::expectObject(value["properties"], "properties");
    read(value, "pluginStatus", s.pluginStatus);
    read(value, "pluginPresent", s.pluginPresent);
    read(value, "interface", s.interface);
    read(value, "readStatus", s.readStatus);
    read(value, "offset", s.offset);
    return s;
}

MachineProfile MachineProfile::fromJson(const json::Json& value) {
    json::expectObject(value, "machine profile");
    MachineProfile p;
    p.name = json::required<std::string>(value, "name");
    p.model = json::required<std::string>(value, "model");
    p.brand = json::required<std::string>(value, "brand");
    p.osVersion = json::required<std::string>(value, "osVersion");
    if (value.contains("thermal")) p.thermal = ThermalConstants::fromJson(value["thermal"]);
    // Without a firmware object the defaults stand; with one, a missing "manual" means direct
    // entry. An unknown word throws, so a misspelt mode cannot pass for direct.
    if (auto firmware = value.find("firmware"); firmware != value.end()) {
        json::expectObject(*firmware, "firmware");
        std::string entry = json::optional<std::string>(*firmware, "manual").value_or("direct");
        if (entry == "direct") p.manualEntry = ManualEntry::direct;
        else if (entry == "unlock") p.manualEntry = ManualEntry::unlock;
        else if (entry == "late") p.manualEntry = ManualEntry::late;
        else if (entry == "never") p.manualEntry = ManualEntry::never;
        else throw json::JsonDecodeError("unknown manual entry \"" + entry + "\"");
        read(*firmware, "lateSeconds", p.lateSeconds);
        read(*firmware, "autoStart", p.autoStart);
        read(*firmware, "autoFull", p.autoFull);
        read(*firmware, "unlockKey", p.unlockKey);
        read(*firmware, "forceMask", p.forceMask);
        read(*firmware, "fanKeyType", p.fanKeyType);
    }
    if (p.fanKeyType != "flt " && p.fanKeyType != "fpe2")
        throw json::JsonDecodeError("fanKeyType must be \"flt \" or \"fpe2\"");
    // Equal values are refused too, since the ramp between them would have no width. A profile
    // that only raises autoStart to 95 or more fails here, because autoFull keeps its default of
    // 95.
    if (p.autoFull <= p.autoStart) throw json::JsonDecodeError("autoFull must lie above autoStart");
    p.fans = list<FanProfile>(value, "fans");
    if (p.fans.size() > 8) throw json::JsonDecodeError("at most 8 fans");
    p.sensors = list<SensorProfile>(value, "sensors");
    p.keys = list<StaticKeyProfile>(value, "keys");
    p.hid = list<HIDServiceProfile>(value, "hid");
    p.storage = list<StorageProfile>(value, "storage");
    p.batteryUnit = json::optional<std::string>(value, "batteryUnit");
    if (p.batteryUnit && *p.batteryUnit != "centiCelsius" && *p.batteryUnit != "deciKelvin")
        throw json::JsonDecodeError("batteryUnit must be \"centiCelsius\" or \"deciKelvin\"");
    read(value, "powerSource", p.powerSource);
    return p;
}

MachineProfile MachineProfile::load(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read the profile " + path);
    std::stringstream text;
    text << file.rdbuf();
    return fromJson(json::parse(text.str()));
}

// A path is used as it stands, with no ".json" added, while "mac14-5" becomes mac14-5.json in the
// profile folder. A file in the working directory therefore has to be given as "./name.json".
MachineProfile MachineProfile::named(const std::string& nameOrPath) {
    if (nameOrPath.find('/') != std::string::npos) return load(nameOrPath);
    return load(std::string(OSTREL_MACHINE_PROFILES) + "/" + nameOrPath + ".json");
}

} // namespace ostrel::sim
