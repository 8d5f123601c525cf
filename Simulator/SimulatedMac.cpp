/*
 * Models a Mac's fans, temperatures, SMC keys, HID sensors, storage and battery closely enough to
 * answer the same low-level requests. build() turns the profile into fans and a key table, step()
 * moves time forward through integrate(), and a key's number is worked out from the current state
 * when it is asked for. SMC writes go through smcCall() to write(), which changes fan state that
 * later steps act on. Pins and faults sit on top of the model: reads consult them first, so tests
 * can bend an answer without touching the simulation beneath. Nothing here locks, so calls must be
 * serialized by the owner, as MachineService does with its mutex.
 */
#include "Simulator/SimulatedMac.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Platform/HID/HID.hpp"

namespace ostrel::sim {

namespace {

constexpr std::uint8_t kResultIndexRange = 0x88;
constexpr double kStep = 0.1;            // seconds per integration step
constexpr double kLongestCatchUp = 3600; // a machine left alone longer has settled anyway

// Accepts lowercase digits only; hexValue() relies on this check having passed and gives nonsense
// for other characters.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Writes the low width bytes of raw, most significant first: 0x1234 with width 2 becomes 12 34.
// Width must not exceed 8, or the shift would be wider than the value.
void putBE(std::uint64_t raw, std::uint32_t width, std::uint8_t out[32]) {
    for (std::uint32_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(raw >> (8 * (width - 1 - i)));
}

// NaN has to be caught before the clamp, because clamping does not remove it and llround has no
// defined result for it. Infinities need no such case: they land on low or high. Halves round away
// from zero.
std::int64_t clampRound(double value, double low, double high) {
    if (std::isnan(value)) return 0;
    return static_cast<std::int64_t>(std::llround(std::clamp(value, low, high)));
}

std::string hexText(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Compares exactly four bytes since a type has no terminating zero. That is why shorter names are
// spelled with trailing spaces, as in "flt ".
bool typeIs(const char type[4], const char* name) { return std::memcmp(type, name, 4) == 0; }

} // namespace

// Clears the whole buffer first, so bytes past the value are zero and a type or size that matches
// no branch encodes as zeros. Floats keep the host's byte order, while the multi-byte integer and
// fixed-point forms are big-endian. Values out of range saturate instead of wrapping.
void encodeNumber(const char type[4], std::uint32_t size, double value, std::uint8_t out[32]) {
    std::memset(out, 0, 32);
    if (typeIs(type, "flt ") && size == 4) {
        auto f = static_cast<float>(value);
        std::memcpy(out, &f, 4);
    } else if (typeIs(type, "fpe2") && size == 2) {
        // Two fraction bits, so the number is stored times four: 1200 rpm becomes 4800, bytes 12
        // C0. The highest value that fits is 16383.75.
        putBE(static_cast<std::uint64_t>(clampRound(value * 4, 0, 65535)), 2, out);
    } else if (type[0] == 's' && type[1] == 'p' && isHex(type[2]) && isHex(type[3]) && size == 2) {
        // The last character of the type is the number of fraction bits. For "sp78" that is 8, so
        // 45.5 becomes 45.5 * 256 = 11648, bytes 2D 80. Going through int16_t keeps the two's
        // complement pattern for negative values: -1 becomes FF 00.
        auto raw = static_cast<std::int16_t>(clampRound(std::ldexp(value, hexValue(type[3])), -32768, 32767));
        putBE(static_cast<std::uint16_t>(raw), 2, out);
    } else if (typeIs(type, "ui8 ") || typeIs(type, "flag")) {
        out[0] = static_cast<std::uint8_t>(clampRound(value, 0, 255));
    } else if (typeIs(type, "ui16")) {
        // The key's size can narrow the field but not widen it past the two bytes of the type; a
        // wider key keeps zeros after them.
        putBE(static_cast<std::uint64_t>(clampRound(value, 0, 65535)), std::min<std::uint32_t>(size, 2), out);
    } else if (typeIs(type, "ui32")) {
        putBE(static_cast<std::uint64_t>(clampRound(value, 0, 4294967295.0)), std::min<std::uint32_t>(size, 4), out);
    } else if (typeIs(type, "si8 ")) {
        out[0] = static_cast<std::uint8_t>(static_cast<std::int8_t>(clampRound(value, -128, 127)));
    } else if (typeIs(type, "si16")) {
        putBE(static_cast<std::uint16_t>(static_cast<std::int16_t>(clampRound(value, -32768, 32767))), 2, out);
    } else if (typeIs(type, "fp88") && size == 2) {
        putBE(static_cast<std::uint64_t>(clampRound(value * 256, 0, 65535)), 2, out);
    }
}

// Understands only the listed type and size pairs; for anything else nullopt lets write() refuse
// the value. A float comes back exactly as its bits say, NaN and infinity included, so the caller
// must check it.
std::optional<double> decodeNumber(const char type[4], std::uint32_t size, const std::uint8_t* bytes) {
    if (typeIs(type, "flt ") && size == 4) {
        float f;
        std::memcpy(&f, bytes, 4);
        return f;
    }
    // Inverse of the fpe2 encoding: 12 C0 is 18 * 256 + 192 = 4800, and a quarter of that is 1200.
    if (typeIs(type, "fpe2") && size == 2) return (bytes[0] * 256.0 + bytes[1]) / 4;
    if (typeIs(type, "ui8 ") && size == 1) return bytes[0];
    if (typeIs(type, "ui16") && size == 2) return bytes[0] * 256.0 + bytes[1];
    return std::nullopt;
}

// At the limit the oldest entry makes room for the new one, and the dropped count lets a reader
// notice the gap.
void SimulatedMac::logWrite(WriteLogEntry entry) {
    if (writeLog_.size() == kMaxWriteLog) {
        writeLog_.pop_front();
        ++writeLogDropped_;
    }
    writeLog_.push_back(std::move(entry));
}

// Removes entries up to and including the given sequence number. Stopping at the first later one
// is enough because entries are numbered in the order they are appended.
void SimulatedMac::clearWriteLog(std::uint64_t through) {
    while (!writeLog_.empty() && writeLog_.front().sequence <= through) writeLog_.pop_front();
}

// Two outcomes are reported: status is what the call itself returned, result is the SMC's own
// answer inside a call that went through.
json::Json WriteLogEntry::toJson() const {
    json::Json out = json::Json::object();
    json::put(out, "sequence", sequence);
    json::put(out, "time", time);
    json::put(out, "uid", uid);
    json::put(out, "pid", pid);
    json::put(out, "key", key);
    json::put(out, "bytes", hexText(bytes.data(), bytes.size()));
    json::put(out, "accepted", accepted);
    json::put(out, "result", static_cast<int>(result));
    json::put(out, "status", status);
    json::put(out, "foreign", foreign);
    return out;
}

SimulatedMac::SimulatedMac(MachineProfile profile) : profile_(std::move(profile)) { build(); }

// Returns to a fresh machine with the same profile. The containers must be emptied before build(),
// which appends to fans_ and keyOrder_, and pins must be gone because settling reads temperatures
// through them. Outages, call counters and the next sequence number are left as they are, so
// sequence numbers keep rising across a reset.
void SimulatedMac::reset() {
    keys_.clear();
    keyOrder_.clear();
    fans_.clear();
    faults_.clear();
    pinned_.clear();
    writeLog_.clear();
    load_ = 0;
    unlockByte_ = 0;
    forceMask_ = 0;
    asleep_ = false;
    build();
}

void SimulatedMac::build() {
    const auto& t = profile_.thermal;
    // Start at the idle equilibrium with the fans at their resting speed.
    powerSource_ = profile_.powerSource;
    // Registers a key and returns a reference so that the caller can fill in the rest. A name
    // added twice keeps only the later definition, so a fixed key from the profile replaces a
    // built-in key of the same name. The type needs four characters, since four bytes are copied.
    auto add = [this](const std::string& name, const std::string& type, std::uint32_t size, Role role, int fan) -> Key& {
        Key key;
        key.name = name;
        std::memcpy(key.type, type.c_str(), 4);
        key.size = size;
        key.role = role;
        key.fan = fan;
        return keys_[smc::packKey(name.c_str())] = key;
    };

    const std::uint32_t fanSize = profile_.fanKeyType == "fpe2" ? 2 : 4;
    for (std::size_t i = 0; i < profile_.fans.size(); ++i) {
        const auto& f = profile_.fans[i];
        Fan fan;
        fan.profile = f;
        fan.modeByte = static_cast<std::uint8_t>(f.initialMode);
        // A profile may start with a fan already in manual mode, as if some program had taken it
        // before this one began.
        fan.manual = f.initialMode == 1;
        fans_.push_back(fan);
        const int n = static_cast<int>(i);
        const std::string prefix = "F" + std::to_string(i);
        add(prefix + "Ac", profile_.fanKeyType, fanSize, Role::fanActual, n);
        add(prefix + "Tg", profile_.fanKeyType, fanSize, Role::fanTarget, n);
        add(prefix + "Mn", profile_.fanKeyType, fanSize, Role::fanMinimum, n);
        add(prefix + "Mx", profile_.fanKeyType, fanSize, Role::fanMaximum, n);
        add(prefix + f.modeKey, "ui8 ", 1, Role::fanMode, n);
    }
    add("FNum", "ui8 ", 1, Role::fanCount, -1);
    if (profile_.unlockKey) add("Ftst", "ui8 ", 1, Role::unlock, -1);
    if (profile_.forceMask) add("FS! ", "ui16", 2, Role::forceMask, -1);
    for (const auto& s : profile_.sensors) {
        // A type without a natural size falls back to two bytes.
        Key& key = add(s.key, s.type, naturalSize(s.type).value_or(2), Role::sensor, -1);
        key.source = s.source;
        key.mix = s.mix;
        key.offset = s.offset;
    }
    for (const auto& k : profile_.keys) {
        Key& key = add(k.key, k.type, k.size, Role::fixed, -1);
        // Raw hex gives the bytes directly, two digits each: "0a1f" with size 2 becomes 0A 1F. The
        // text must cover the full size, as a missing pair makes stoi throw. Without hex, the
        // value is encoded by type, with zero as the default.
        if (k.hex) {
            for (std::uint32_t i = 0; i < k.size; ++i)
                key.bytes[i] = static_cast<std::uint8_t>(std::stoi(k.hex->substr(2 * i, 2), nullptr, 16));
        } else {
            encodeNumber(key.type, key.size, k.value.value_or(0), key.bytes);
        }
    }
    // Added last but before the order is taken, so the key count includes this key too.
    add("#KEY", "ui32", 4, Role::keyCount, -1);
    // The position in this list is the index that a key-at-index request uses. It follows the
    // iteration order of keys_, not the order of the add() calls.
    for (const auto& [packed, key] : keys_) keyOrder_.push_back(packed);

    // Temperatures must be set before the fans, because an automatic fan's goal depends on the
    // hottest node.
    cpu_ = gpu_ = t.ambient;
    for (auto& fan : fans_) fan.actual = fanGoal(static_cast<std::size_t>(&fan - fans_.data()));
    // Settle at idle so a fresh machine reads like one that has been on for a while.
    for (int i = 0; i < 50; ++i) integrate(10);
    // Settling ran 50 steps of 10 seconds, so the clock stands at 500 by now and must go back to
    // zero.
    time_ = 0;
}

// The pointer refers into keys_ and must not be kept across a reset().
const SimulatedMac::Key* SimulatedMac::find(std::uint32_t packed) const {
    auto it = keys_.find(packed);
    return it == keys_.end() ? nullptr : &it->second;
}

// Temperature of a part that sensors refer to by name; an unknown name reads as ambient. It calls
// nodeTemperature() only for cpu, gpu and ambient, which that method answers itself, so the two do
// not recurse endlessly.
double SimulatedMac::sourceTemperature(const std::string& source) const {
    const double ambient = nodeTemperature("ambient");
    if (source == "cpu") return nodeTemperature("cpu");
    if (source == "gpu") return nodeTemperature("gpu");
    if (source == "battery") {
        if (auto it = pinned_.find("battery"); it != pinned_.end()) return it->second;
        // The battery follows the CPU weakly and sits three degrees higher: with ambient 25 and
        // the CPU at 65 it reads 25 + 0.15 * 40 + 3 = 34.
        return ambient + 0.15 * (nodeTemperature("cpu") - ambient) + 3;
    }
    if (source == "ssd") {
        if (auto it = pinned_.find("ssd"); it != pinned_.end()) return it->second;
        // With the same ambient 25 and CPU at 65, this gives 25 + 0.3 * 40 = 37.
        return ambient + 0.3 * (nodeTemperature("cpu") - ambient);
    }
    return ambient;
}

// A pin stored under "node:" plus the name wins over the simulated value. Because the fan curve
// and the sensors read through here, pinning a node also moves whatever depends on it.
double SimulatedMac::nodeTemperature(const std::string& node) const {
    if (auto it = pinned_.find("node:" + node); it != pinned_.end()) return it->second;
    if (node == "cpu") return cpu_;
    if (node == "gpu") return gpu_;
    if (node == "ambient") return profile_.thermal.ambient;
    return sourceTemperature(node);
}

// A fan is forced by its own manual state or by its bit in the force mask: a mask of 2 forces fan
// 1 only. The mask counts only if the profile has that key, and during sleep no fan is forced.
bool SimulatedMac::fanForced(std::size_t index) const {
    const Fan& fan = fans_[index];
    if (asleep_) return false;
    return fan.manual || (profile_.forceMask && (forceMask_ >> index & 1u) != 0);
}

double SimulatedMac::hottest() const { return std::max(nodeTemperature("cpu"), nodeTemperature("gpu")); }

// The speed a fan is heading for. A forced fan uses the requested target, limited to its physical
// range; otherwise the speed rises linearly between autoStart and autoFull. With 60 and 100 for
// those, a hottest node of 80 and a range of 1200 to 6000, share is 0.5 and the goal 3600.
double SimulatedMac::fanGoal(std::size_t index) const {
    const FanProfile& f = fans_[index].profile;
    double high = std::max(0.0, f.physicalMaximum.value_or(f.maximum));
    // std::clamp requires low not above high, so a lower limit that is negative or beyond the
    // maximum is treated as zero.
    auto within = [high](double low) { return low < 0 || low > high ? 0.0 : low; };
    // Manual targets may go down to the floor; the firmware itself never goes below the minimum.
    if (fanForced(index)) return std::clamp(fans_[index].requestedTarget, within(f.floor.value_or(f.minimum)), high);
    double low = within(f.minimum);
    double share = std::clamp((hottest() - profile_.autoStart) / (profile_.autoFull - profile_.autoStart), 0.0, 1.0);
    return low + (high - low) * share;
}

// Advances the machine by one step. Due manual entries come first so that they already shape this
// step's goal, then the fans move, and the new fan speeds set the cooling for the temperature
// update.
void SimulatedMac::integrate(double dt) {
    const auto& t = profile_.thermal;
    time_ += dt;
    for (std::size_t i = 0; i < fans_.size(); ++i) {
        Fan& fan = fans_[i];
        // Integration steps are not exact tenths; a hair early still counts as due.
        if (fan.enterAt && time_ >= *fan.enterAt - 1e-6) {
            // Clearing the due time makes the switch happen once; a later return to automatic is
            // not undone by it.
            fan.enterAt.reset();
            fan.manual = true;
            fan.modeByte = 1;
        }
        double goal = fanGoal(i);
        double change = fan.profile.rampRpmPerSecond * dt;
        // The change is limited by the ramp rate and stops at the goal, so the speed cannot
        // overshoot and oscillate. At 500 rpm per second a step of 0.1 moves a fan by at most 50
        // rpm.
        fan.actual = fan.actual < goal ? std::min(goal, fan.actual + change) : std::max(goal, fan.actual - change);
    }
    double share = 0;
    int counted = 0;
    for (const auto& fan : fans_) {
        double high = fan.profile.physicalMaximum.value_or(fan.profile.maximum);
        // A fan without a positive maximum has no meaningful share; skipping it avoids a division
        // by zero and keeps it out of the average.
        if (high <= 0) continue;
        share += std::clamp(fan.actual / high, 0.0, 1.0);
        ++counted;
    }
    if (counted > 0) share /= counted;
    // Cooling grows with the average fan share: with fanCooling 2 and fans at half speed,
    // conductance doubles. With no counted fans it stays at the base value.
    const double conductance = t.conductance * (1 + t.fanCooling * share);
    const double cpuHeat = t.idleWatts + load_ * t.loadWatts;
    const double gpuHeat = t.idleWatts * 0.5 + load_ * t.loadWatts * t.gpuShare;
    // Explicit Euler step. The node settles where heat equals conductance times the rise over
    // ambient: 10 watts at 0.5 gives 20 degrees above it. The step must stay small against
    // capacity divided by conductance, or the result overshoots. The update also runs under a pin,
    // which only hides it from readers.
    cpu_ += dt * (cpuHeat - conductance * (cpu_ - t.ambient)) / t.capacity;
    gpu_ += dt * (gpuHeat - conductance * (gpu_ - t.ambient)) / t.capacity;
}

void SimulatedMac::step(double seconds) {
    // Written as a negation so that NaN is turned away together with zero and negative times.
    if (!(seconds > 0)) return;
    seconds = std::min(seconds, kLongestCatchUp);
    // The small threshold ends the loop when subtraction leaves a rounding remainder. 0.25 seconds
    // runs as 0.1, 0.1 and 0.05.
    while (seconds > 1e-9) {
        double dt = std::min(kStep, seconds);
        integrate(dt);
        seconds -= dt;
    }
}

// The key's value before encoding. A numeric fault wins over a pin, and a pin wins over the model.
// Other fault kinds do not alter the number; smcCall() deals with them.
double SimulatedMac::keyNumber(const Key& key) const {
    if (auto fault = faults_.find(key.name); fault != faults_.end()) {
        if (fault->second.kind == FaultKind::notANumber) return std::numeric_limits<double>::quiet_NaN();
        if (fault->second.kind == FaultKind::infinite) return std::numeric_limits<double>::infinity();
    }
    if (auto it = pinned_.find(key.name); it != pinned_.end()) return it->second;
    const Fan* fan = key.fan >= 0 ? &fans_[static_cast<std::size_t>(key.fan)] : nullptr;
    switch (key.role) {
    case Role::sensor: {
        double ambient = nodeTemperature("ambient");
        // Mix scales the source's distance from ambient. With ambient 25, a source at 65, mix 0.5
        // and offset 2, the sensor reads 25 + 20 + 2 = 47.
        return ambient + key.mix * (sourceTemperature(key.source) - ambient) + key.offset;
    }
    case Role::fanActual: return fan->actual;
    case Role::fanTarget:
        // A forced fan reports the target as requested, before the limits fanGoal() applies; an
        // automatic one reports where the firmware is steering it.
        return fanForced(static_cast<std::size_t>(key.fan)) ? fan->requestedTarget
                                                            : fanGoal(static_cast<std::size_t>(key.fan));
    case Role::fanMinimum: return fan->profile.minimum;
    case Role::fanMaximum: return fan->profile.maximum;
    case Role::fanMode: return fan->modeByte;
    case Role::fanCount: return static_cast<double>(fans_.size());
    case Role::unlock: return unlockByte_;
    case Role::forceMask: return forceMask_;
    case Role::keyCount: return static_cast<double>(keyOrder_.size());
    // Fixed keys have stored bytes and no model value; encodeKey() copies those bytes without
    // coming here unless a pin or numeric fault replaces them.
    case Role::fixed: break;
    }
    return 0;
}

// Fixed keys are copied byte for byte, unless a pin or a numeric fault needs a new encoding. Only
// the float type can carry NaN or infinity: in the integer and fixed-point types NaN becomes zero
// and positive infinity the largest value.
void SimulatedMac::encodeKey(const Key& key, std::uint8_t out[32]) const {
    bool faultedNumber = false;
    if (auto fault = faults_.find(key.name); fault != faults_.end())
        faultedNumber = fault->second.kind == FaultKind::notANumber || fault->second.kind == FaultKind::infinite;
    if (key.role == Role::fixed && !faultedNumber && !pinned_.count(key.name)) {
        std::memcpy(out, key.bytes, 32);
        return;
    }
    encodeNumber(key.type, key.size, keyNumber(key), out);
}

// Counts read requests, not successes: smcCall() counts before it looks up the key or checks for
// an outage.
std::uint64_t SimulatedMac::keyReads(const std::string& key) const {
    if (key.size() != 4) return 0;
    auto it = readsByKey_.find(smc::packKey(key.c_str()));
    return it == readsByKey_.end() ? 0 : it->second;
}

// Answers one SMC request at two levels. The return value says whether the call got through, while
// output.result carries the SMC's verdict, so an unknown key is a successful call with an error
// result. Only an outage or an unprivileged write fails the call itself.
ioreturn::Status SimulatedMac::smcCall(const smc::SMCKeyData& input, smc::SMCKeyData& output, std::uint32_t& outputSize,
                                       const Caller& caller) {
    switch (input.command) {
    case smc::kCommandKeyInfo: ++smcCalls_.keyInfo; break;
    case smc::kCommandRead:
        ++readsByKey_[input.key];
        ++smcCalls_.read;
        break;
    case smc::kCommandWrite: ++smcCalls_.write; break;
    case smc::kCommandKeyAtIndex: ++smcCalls_.keyAtIndex; break;
    default: ++smcCalls_.other; break;
    }
    // Start from a blank answer that echoes the key, so early returns leave no stale fields
    // behind.
    output = smc::SMCKeyData{};
    output.key = input.key;
    outputSize = smc::kKeyDataSize;
    if (out(Outage::smc)) return ioreturn::kNotResponding;

    if (input.command == smc::kCommandKeyAtIndex) {
        if (input.index >= keyOrder_.size()) {
            output.result = kResultIndexRange;
        } else {
            output.key = keyOrder_[input.index];
        }
        return ioreturn::kSuccess;
    }

    const Key* key = find(input.key);
    const KeyFault* fault = nullptr;
    if (key) {
        if (auto it = faults_.find(key->name); it != faults_.end()) fault = &it->second;
        // A payload-only fault leaves key info intact: the key looks healthy when described and
        // misbehaves when read.
        if (fault && fault->payloadOnly && input.command == smc::kCommandKeyInfo) fault = nullptr;
        // An absent key takes the same path as one that was never defined, for reads, writes and
        // key info alike.
        if (fault && fault->kind == FaultKind::absent) key = nullptr;
    }

    // Once past the outage check, a write attempt is logged whether it succeeds or not, so tests
    // can see refused ones too.
    if (input.command == smc::kCommandWrite) {
        WriteLogEntry entry;
        entry.sequence = nextSequence_++;
        entry.time = time_;
        entry.uid = caller.uid;
        entry.pid = caller.pid;
        char name[5];
        smc::unpackKey(input.key, name);
        entry.key = std::string(name, 4);
        // The size comes from the caller, so it is capped at the 32 bytes the payload holds.
        entry.bytes.assign(input.bytes, input.bytes + std::min<std::uint32_t>(input.dataSize, 32));
        // Privilege is checked before the key is judged, so a non-root caller gets the same status
        // for a missing key as for a writable one.
        if (caller.uid != 0) {
            entry.status = ioreturn::kNotPrivileged;
            logWrite(std::move(entry));
            return ioreturn::kNotPrivileged;
        }
        if (!key) {
            output.result = smc::kResultKeyNotFound;
        } else if (key->role != Role::fanMode && key->role != Role::fanTarget && key->role != Role::unlock &&
                   key->role != Role::forceMask) {
            // Only fan mode, fan target, unlock and force mask can be written; the minimum and
            // maximum speeds are read-only here.
            output.result = smc::kResultNotWritable;
        } else if (input.dataSize != key->size) {
            // write() reads its bytes without checking the length, so the size must match before
            // it is called.
            output.result = smc::kResultBadArgument;
        } else {
            output.result = write(*key, input.bytes, input.dataSize);
        }
        entry.result = output.result;
        entry.accepted = output.result == smc::kResultSuccess;
        logWrite(std::move(entry));
        return ioreturn::kSuccess;
    }

    if (input.command != smc::kCommandKeyInfo && input.command != smc::kCommandRead) {
        output.result = smc::kResultBadArgument;
        return ioreturn::kSuccess;
    }
    if (!key) {
        output.result = smc::kResultKeyNotFound;
        return ioreturn::kSuccess;
    }
    if (fault) {
        switch (fault->kind) {
        case FaultKind::errorResult: output.result = fault->result; return ioreturn::kSuccess;
        // Only the reported length shrinks; the answer is still filled in below. The cap keeps the
        // fault from claiming more than the structure holds.
        case FaultKind::shortAnswer: outputSize = std::min<std::uint32_t>(fault->outputSize, smc::kKeyDataSize); break;
        default: break;
        }
    }
    if (input.command == smc::kCommandKeyInfo) {
        // Both fault kinds report the fault's size, so a wrong-type fault must carry a sensible
        // size as well. The key itself still encodes with its real type and size.
        const bool claims = fault && (fault->kind == FaultKind::wrongSize || fault->kind == FaultKind::wrongType);
        output.dataSize = claims ? fault->size : key->size;
        output.dataType =
            fault && fault->kind == FaultKind::wrongType ? smc::packKey(fault->type.c_str()) : smc::packKey(key->type);
        return ioreturn::kSuccess;
    }
    std::uint8_t bytes[32];
    encodeKey(*key, bytes);
    // The caller decides how many bytes it gets, up to 32, normally using the size from an earlier
    // key info request. A different size is not refused.
    std::memcpy(output.bytes, bytes, std::min<std::uint32_t>(input.dataSize, 32));
    output.dataSize = input.dataSize;
    return ioreturn::kSuccess;
}

// Applies a write that smcCall() has already checked for privilege, role and size, and returns the
// SMC result code.
std::uint8_t SimulatedMac::write(const Key& key, const std::uint8_t* bytes, std::uint32_t size) {
    Fan* fan = key.fan >= 0 ? &fans_[static_cast<std::size_t>(key.fan)] : nullptr;
    switch (key.role) {
    case Role::fanMode: {
        std::uint8_t mode = bytes[0];
        // Modes 0, 1 and 3 are accepted; 1 is manual, and the other two leave the fan to the
        // firmware.
        if (mode == 2 || mode > 3) return smc::kResultBadArgument;
        if (mode != 1) {
            fan->modeByte = mode;
            fan->manual = false;
            // Without this, a manual entry still waiting for its time would take the fan back
            // after the switch to automatic.
            fan->enterAt.reset();
            return smc::kResultSuccess;
        }
        switch (profile_.manualEntry) {
        case ManualEntry::direct:
            fan->modeByte = 1;
            fan->manual = true;
            break;
        case ManualEntry::unlock:
            // The unlock key must hold 1 first; until then the mode write is refused and the fan
            // stays as it was.
            if (unlockByte_ != 1) return smc::kResultNotWritable;
            fan->modeByte = 1;
            fan->manual = true;
            break;
        case ManualEntry::late:
            // The write succeeds at once, but the mode byte changes only when integrate() reaches
            // the due time: written at 10 with a delay of 3, it takes effect at 13. Repeated
            // writes while waiting do not restart the delay.
            if (!fan->manual && !fan->enterAt) fan->enterAt = time_ + profile_.lateSeconds;
            break;
        // Reports success and changes nothing, so a caller learns the truth only by reading the
        // mode back.
        case ManualEntry::never: break;
        }
        return smc::kResultSuccess;
    }
    case Role::fanTarget: {
        auto rpm = decodeNumber(key.type, size, bytes);
        // The finite check is needed because NaN would pass both comparisons. Two FF bytes in fpe2
        // decode to 16383.75 and are refused.
        if (!rpm || !std::isfinite(*rpm) || *rpm < 0 || *rpm > 16383) return smc::kResultBadArgument;
        // The target is kept even if the fan is automatic; it takes effect once the fan becomes
        // forced.
        fan->requestedTarget = *rpm;
        return smc::kResultSuccess;
    }
    case Role::unlock:
        if (bytes[0] > 1) return smc::kResultBadArgument;
        unlockByte_ = bytes[0];
        // Locking the fans again hands every forced fan back to the firmware.
        if (unlockByte_ == 0 && profile_.manualEntry == ManualEntry::unlock) {
            for (auto& f : fans_) {
                f.manual = false;
                f.modeByte = 0;
            }
        }
        return smc::kResultSuccess;
    // Big-endian like the other integer keys: bytes 00 02 give 2, which selects fan 1.
    case Role::forceMask: forceMask_ = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); return smc::kResultSuccess;
    default: return smc::kResultNotWritable;
    }
}

// Clamping cannot remove NaN, so non-finite input is handled apart and means no load; infinity
// therefore gives 0, not 1.
void SimulatedMac::setLoad(double load) { load_ = std::isfinite(load) ? std::clamp(load, 0.0, 1.0) : 0.0; }

// Holds a temperature, a raw reading or a four-character key at a value; nullopt releases it.
// Returns false for an unknown name and changes nothing. Releasing something that was not pinned
// still returns true.
bool SimulatedMac::pinTemperature(const std::string& name, std::optional<double> celsius) {
    bool known = name == "node:cpu" || name == "node:gpu" || name == "node:ambient" || name == "battery" ||
                 name == "ssd" || name == "ssd.kelvin" || name == "battery.raw" ||
                 (name.size() == 4 && find(smc::packKey(name.c_str())) != nullptr);
    if (!known) return false;
    if (celsius) {
        pinned_[name] = *celsius;
    } else {
        // A released node continues from the value it was held at.
        if (name == "node:cpu" && pinned_.count(name)) cpu_ = pinned_[name];
        // Must run before the erase below, which discards the held value.
        if (name == "node:gpu" && pinned_.count(name)) gpu_ = pinned_[name];
        pinned_.erase(name);
    }
    return true;
}

// Sets, replaces or, with nullopt, clears the single fault a key can have. The key must exist, so
// an absent fault can hide only a key the machine really has.
bool SimulatedMac::setFault(const std::string& key, std::optional<KeyFault> fault) {
    if (key.size() != 4 || find(smc::packKey(key.c_str())) == nullptr) return false;
    if (fault) faults_[key] = *fault;
    else faults_.erase(key);
    return true;
}

// Acts as another program taking or releasing a fan. It sets the state directly, so neither the
// privilege check nor the profile's manual entry rule applies. One log entry is made, marked
// foreign and holding the mode byte; the speed is not logged.
bool SimulatedMac::forceForeign(int index, std::optional<double> rpm) {
    if (index < 0 || static_cast<std::size_t>(index) >= fans_.size()) return false;
    Fan& fan = fans_[static_cast<std::size_t>(index)];
    // Another program writes the same keys the firmware would see from us.
    if (rpm) {
        fan.modeByte = 1;
        fan.manual = true;
        fan.requestedTarget = *rpm;
        if (profile_.unlockKey) unlockByte_ = 1;
    } else {
        fan.modeByte = 0;
        fan.manual = false;
    }
    WriteLogEntry entry;
    entry.sequence = nextSequence_++;
    entry.time = time_;
    entry.key = "F" + std::to_string(index) + fan.profile.modeKey;
    entry.bytes = {fan.modeByte};
    entry.accepted = true;
    entry.foreign = true;
    logWrite(std::move(entry));
    return true;
}

void SimulatedMac::sleep() {
    // The firmware takes every fan back while the Mac sleeps.
    for (auto& fan : fans_) {
        fan.manual = false;
        fan.enterAt.reset();
        // Only manual mode is turned back to 0; a fan in mode 3 was already automatic and keeps
        // its byte.
        if (fan.modeByte == 1) fan.modeByte = 0;
    }
    unlockByte_ = 0;
    forceMask_ = 0;
    // From here on fanForced() answers false, so fans follow the automatic curve even if a mode is
    // written during sleep.
    asleep_ = true;
}

// Maps the name used in a control request to an outage; an unknown name gives nullopt so the
// caller can reject it.
std::optional<Outage> outageNamed(const std::string& name) {
    static const std::map<std::string, Outage> names = {{"smc", Outage::smc},
                                                        {"hid", Outage::hid},
                                                        {"hid.client", Outage::hidClient},
                                                        {"hid.services", Outage::hidServices},
                                                        {"storage", Outage::storage},
                                                        {"battery", Outage::battery}};
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

void SimulatedMac::setOutage(Outage outage, bool gone) {
    if (gone) {
        outages_.insert(outage);
    } else {
        outages_.erase(outage);
    }
}

json::Json SimulatedMac::hidClient() const {
    if (out(Outage::hid) || out(Outage::hidClient)) return {{"ok", false}, {"error", "no event system"}};
    return {{"ok", true}};
}

// Lists the temperature services. A different usage pair is not an error: it yields an empty list.
// The request is counted even during an outage.
json::Json SimulatedMac::hidServices(std::int64_t usagePage, std::int64_t usage) {
    ++hidListings_;
    if (out(Outage::hid) || out(Outage::hidServices)) return {{"ok", false}, {"error", "no service list"}};
    json::Json list = json::Json::array();
    if (usagePage != hid::kUsagePageVendor || usage != hid::kUsageTemperatureSensor)
        return {{"ok", true}, {"services", list}};
    for (std::size_t i = 0; i < profile_.hid.size(); ++i) {
        const auto& h = profile_.hid[i];
        // Handles are the position plus one, so zero is never valid and the profile order must not
        // change while a client holds them.
        json::Json item = {{"handle", i + 1}, {"product", h.product}};
        if (h.registryID) item["registryID"] = *h.registryID;
        list.push_back(item);
    }
    return {{"ok", true}, {"services", list}};
}

// Returns one value per handle in the same order, with null for a handle that cannot answer, so
// that callers can match them by position.
json::Json SimulatedMac::hidTemperatures(const std::vector<std::uint64_t>& handles, std::int64_t eventType,
                                         std::int64_t field) const {
    json::Json values = json::Json::array();
    const bool temperature = eventType == hid::kEventTypeTemperature && field == hid::kTemperatureLevelField;
    for (auto handle : handles) {
        // The range test has to come before the lookup: handle is unsigned, and subtracting one
        // from zero would wrap to a huge index.
        if (out(Outage::hid) || !temperature || handle < 1 || handle > profile_.hid.size() ||
            !profile_.hid[handle - 1].source) {
            values.push_back(nullptr);
            continue;
        }
        const auto& h = profile_.hid[handle - 1];
        double ambient = nodeTemperature("ambient");
        double v = ambient + h.mix * (sourceTemperature(*h.source) - ambient) + h.offset;
        // JSON has no NaN or infinity, so these travel as text for the other side to turn back.
        if (std::isnan(v)) values.push_back("nan");
        else if (std::isinf(v)) values.push_back("inf");
        else values.push_back(v);
    }
    return {{"ok", true}, {"temperatures", values}};
}

json::Json SimulatedMac::storageDevices() const {
    ++storageRequests_;
    // An outage here is still a well-formed reply: ok stays true and the failure is in status,
    // unlike the HID requests, which set ok to false.
    if (out(Outage::storage)) return {{"ok", true}, {"status", ioreturn::kNotFound}, {"devices", json::Json::array()}};
    json::Json list = json::Json::array();
    for (std::size_t i = 0; i < profile_.storage.size(); ++i)
        list.push_back({{"handle", i + 1}, {"properties", profile_.storage[i].properties}});
    return {{"ok", true}, {"status", ioreturn::kSuccess}, {"devices", list}};
}

json::Json SimulatedMac::storagePlugin(std::uint64_t handle) const {
    ++storageRequests_;
    if (out(Outage::storage) || handle < 1 || handle > profile_.storage.size())
        return {{"ok", true}, {"status", ioreturn::kNoDevice}};
    const auto& s = profile_.storage[handle - 1];
    return {{"ok", true}, {"status", s.pluginStatus}, {"plugin", s.pluginPresent}};
}

// An interface named "none" is unsupported. Any other opens, but only "smart" offers the read
// operation, which allows a test of a device that opens without being readable.
json::Json SimulatedMac::storageInterface(std::uint64_t handle) const {
    ++storageRequests_;
    if (out(Outage::storage) || handle < 1 || handle > profile_.storage.size())
        return {{"ok", true}, {"status", ioreturn::kNoDevice}};
    const auto& s = profile_.storage[handle - 1];
    if (s.interface == "none") return {{"ok", true}, {"status", ioreturn::kUnsupported}};
    return {{"ok", true}, {"status", ioreturn::kSuccess}, {"readOperation", s.interface == "smart"}};
}

json::Json SimulatedMac::storageSmart(std::uint64_t handle) const {
    ++storageRequests_;
    if (out(Outage::storage) || handle < 1 || handle > profile_.storage.size())
        return {{"ok", true}, {"status", ioreturn::kNoDevice}};
    const auto& s = profile_.storage[handle - 1];
    // The profile can make the read itself fail; the reply then has a status and no page.
    if (s.readStatus != ioreturn::kSuccess) return {{"ok", true}, {"status", s.readStatus}};
    std::uint8_t page[512] = {};
    double kelvin;
    // This pin sets the raw kelvin figure directly, skipping both the source temperature and the
    // device's offset.
    if (auto it = pinned_.find("ssd.kelvin"); it != pinned_.end()) kelvin = it->second;
    else kelvin = sourceTemperature("ssd") + s.offset + 273.15;
    auto raw = static_cast<std::uint16_t>(clampRound(kelvin, 0, 65535));
    // The temperature is whole kelvin, low byte first, in bytes 1 and 2. At 37 degrees with no
    // offset, 310.15 rounds to 310, or 0x0136, stored as 36 01.
    page[1] = static_cast<std::uint8_t>(raw & 0xFF);
    page[2] = static_cast<std::uint8_t>(raw >> 8);
    return {{"ok", true}, {"status", ioreturn::kSuccess}, {"page", hexText(page, sizeof(page))}};
}

// Knows only the battery's class. A profile without a battery unit has no battery, and an outage
// looks the same to the caller: not found, with ok still true.
json::Json SimulatedMac::registryService(const std::string& className) const {
    if (className != "AppleSmartBattery" || !profile_.batteryUnit || out(Outage::battery))
        return {{"ok", true}, {"found", false}};
    double raw;
    if (auto it = pinned_.find("battery.raw"); it != pinned_.end()) {
        raw = it->second;
    } else {
        double celsius = sourceTemperature("battery");
        // The profile picks the unit: 30.25 degrees is 3034 in tenths of a kelvin, otherwise 3025
        // in hundredths of a degree Celsius.
        raw = *profile_.batteryUnit == "deciKelvin" ? std::round((celsius + 273.15) * 10) : std::round(celsius * 100);
    }
    json::Json properties = {{"Temperature", static_cast<std::int64_t>(raw)},
                             {"ExternalConnected", powerSource_ == "AC Power"},
                             {"BatteryInstalled", true}};
    return {{"ok", true}, {"found", true}, {"properties", properties}};
}

std::optional<std::string> SimulatedMac::sysctl(const std::string& name) const {
    if (name == "hw.model") return profile_.model;
    if (name == "machdep.cpu.brand_string") return profile_.brand;
    if (name == "kern.osproductversion") return profile_.osVersion;
    return std::nullopt;
}

// An index out of range throws through at(). The target comes from the fan's key, so a pin or
// numeric fault on that key shows up here, while the actual speed is the simulated one. Manual
// also covers a fan held by the force mask.
FanView SimulatedMac::fan(std::size_t index) const {
    const Fan& f = fans_.at(index);
    return FanView{f.actual, keyNumber(keys_.at(smc::packKey(("F" + std::to_string(index) + "Tg").c_str()))), f.modeByte,
                   fanForced(index)};
}

// Gives the unrounded number before encoding and does not count as a read, so tests can look
// without disturbing keyReads().
std::optional<double> SimulatedMac::keyValue(const std::string& name) const {
    if (name.size() != 4) return std::nullopt;
    const Key* key = find(smc::packKey(name.c_str()));
    if (!key) return std::nullopt;
    return keyNumber(*key);
}

// A snapshot for tests and control clients. The cpu and gpu values include pins, so they match
// what the sensors are based on.
json::Json SimulatedMac::state() const {
    json::Json fans = json::Json::array();
    for (std::size_t i = 0; i < fans_.size(); ++i) {
        FanView v = fan(i);
        fans.push_back({{"actual", v.actual}, {"target", v.target}, {"mode", v.mode}, {"manual", v.manual}});
    }
    return {{"ok", true},        {"profile", profile_.name},      {"time", time_},
            {"load", load_},     {"cpu", nodeTemperature("cpu")}, {"gpu", nodeTemperature("gpu")},
            {"fans", fans},      {"unlock", unlockByte_},         {"forceMask", forceMask_},
            {"asleep", asleep_}, {"powerSource", powerSource_}};
}

} // namespace ostrel::sim
