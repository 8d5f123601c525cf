/*
 * Controls the fans over one SMC connection: it reads their state, writes modes and targets, and
 * hands control back to the system. Inside a Pass, the fan count and fan list are stored and
 * reused, and wrote() drops the list before each write is sent, so even a failed write forces a
 * fresh reading. keys_ and limits_ describe the current connection and are cleared with it,
 * whereas unlockedFtst_ survives a reconnect so that setSystem() or setSystemUnread() can still
 * undo the unlock.
 */
#include "FanSMC/SMCFanDevice.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "CFanControl/CFanControl.hpp"
#include "CSMC/CSMC.hpp"
#include "FanControlCore/FanControlError.hpp"
#include "FanControlCore/IntelThermalSensors.hpp"
#include "Platform/System/System.hpp"

namespace ostrel {
namespace {

// The first call asks only for the size, the second fetches the text. Any failure, or a size
// outside 1 to 255, gives an empty string, so callers see an unknown name instead of an exception.
std::string sysctlText(const char* name) {
    std::size_t size = 0;
    if (sys::sysctlByName(name, nullptr, &size) != 0 || size < 1 || size > 255) return "";
    std::string buffer(size, '\0');
    if (sys::sysctlByName(name, buffer.data(), &size) != 0) return "";
    // The reported size normally counts the terminating zero, which would otherwise stay inside
    // the string and spoil comparisons.
    return buffer.substr(0, buffer.find('\0'));
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : "; ") + item;
    return text;
}

std::string fanKey(std::int64_t index, const char* suffix) { return "F" + std::to_string(index) + suffix; }

} // namespace

std::string fanStatusHex(std::int32_t status) {
    char text[16];
    // The unsigned cast prints a negative status as its bit pattern: -1 becomes FFFFFFFF.
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(status));
    return text;
}

SMCFanDevice::SMCFanDevice() : model_(sysctlText(sys::kModelName)), chip_(sysctlText(sys::kBrandName)) {
    // A zero connection is refused even when the call reports success, because the other methods
    // read zero as "not connected".
    if (tq_smc_open(&connection_) != ioreturn::kSuccess || connection_ == 0) {
        connection_ = 0;
        throw FanControlError("AppleSMC could not be opened");
    }
}

SMCFanDevice::~SMCFanDevice() { tq_smc_close(connection_); }

bool SMCFanDevice::isIntel() const { return IntelThermalSensors::isIntel(chip_); }

void SMCFanDevice::reconnectIfNeeded() {
    if (connection_ != 0) {
        // "FNum" doubles as the sign of life. Its value goes into the pass, so fanCount() need not
        // read it a second time.
        if (std::optional<double> count = read("FNum")) {
            if (pass_) pass_->count = count;
            return;
        }
        tq_smc_close(connection_);
    }
    connection_ = 0;
    // The new connection is probed for "Ftst" afresh.
    hasFtst_.reset();
    forgetConnection();
    // A failed open is not thrown: with connection_ at 0, read() returns nothing, and the next
    // call here tries to open again.
    if (tq_smc_open(&connection_) != ioreturn::kSuccess) connection_ = 0;
}

void SMCFanDevice::forgetConnection() {
    keys_.clear();
    limits_.clear();
    // Empties the pass but keeps it active, so later readings in the same pass are stored again.
    if (pass_) *pass_ = PassState{};
}

void SMCFanDevice::forgetAfterWake() { forgetConnection(); }

std::optional<double> SMCFanDevice::read(const std::string& key) const {
    if (connection_ == 0) return std::nullopt;
    TQSMCValue value{};
    if (tq_smc_read_cached(connection_, key.c_str(), &value, &keys_) != ioreturn::kSuccess) return std::nullopt;
    double number = 0;
    if (!tq_smc_decode(&value, &number) || !std::isfinite(number)) return std::nullopt;
    return number;
}

std::optional<std::string> SMCFanDevice::type(const std::string& key) const {
    if (connection_ == 0) return std::nullopt;
    // A known key is answered without an SMC call. The length of 4 is explicit because types are
    // fixed four-byte codes such as "flt ", not terminated strings.
    if (auto cached = keys_.entries.find(key); cached != keys_.entries.end()) return std::string(cached->second.type, 4);
    TQSMCValue value{};
    if (tq_smc_read_cached(connection_, key.c_str(), &value, &keys_) != ioreturn::kSuccess) return std::nullopt;
    return std::string(value.type, 4);
}

std::vector<std::string> SMCFanDevice::allKeys() const {
    std::vector<std::string> keys;
    std::optional<double> count = read("#KEY");
    // Checked before the casts below. The result is also empty when the count cannot be read, so
    // callers cannot take an empty list as proof that no keys exist.
    if (!count || *count != std::floor(*count) || *count < 1 || *count > 32768) return keys;
    keys.reserve(static_cast<std::size_t>(*count));
    for (std::uint32_t index = 0; index < static_cast<std::uint32_t>(*count); ++index) {
        char key[5] = {};
        // A key that fails is skipped, so the list can be shorter than the count and a position in
        // it is not an SMC index.
        if (tq_smc_key_at(connection_, index, key) != ioreturn::kSuccess) continue;
        keys.emplace_back(key, ::strnlen(key, 4));
    }
    return keys;
}

std::int64_t SMCFanDevice::fanCount() const {
    // A failed read stores nothing, so the next call in the pass tries again.
    std::optional<double> count = pass_ && pass_->count ? pass_->count : read("FNum");
    if (pass_) pass_->count = count;
    // The check also covers a count stored by reconnectIfNeeded(), which does not look at its
    // range.
    if (!count || *count != std::floor(*count) || *count < 0 || *count > maximumFanCount)
        throw FanControlError("Fan count is unavailable");
    return static_cast<std::int64_t>(*count);
}

// All or nothing: one unreadable fan throws, and the pass receives its list only after the last
// fan succeeded.
std::vector<ControlledFan> SMCFanDevice::readFans() const {
    const std::int64_t count = fanCount();
    std::vector<ControlledFan> fans;
    fans.reserve(static_cast<std::size_t>(count));
    for (std::int64_t index = 0; index < count; ++index) {
        std::int32_t mode = 0;
        std::int32_t status = isIntel() ? ov_intel_mode(connection_, static_cast<std::int32_t>(index), &mode, &keys_)
                                        : ov_mode(connection_, static_cast<std::int32_t>(index), &mode, &keys_);
        if (status != ioreturn::kSuccess) throw FanControlError("Fan " + std::to_string(index) + " mode is unavailable");
        auto limits = limits_.find(index);
        std::optional<double> values[4];
        const char* suffixes[4] = {"Mn", "Mx", "Ac", "Tg"};
        // The first reading of a fan starts at 0 and fetches all four values; later ones start at
        // 2 and take the limits from limits_, leaving values[0] and values[1] empty.
        for (int i = limits == limits_.end() ? 0 : 2; i < 4; ++i) {
            values[i] = read(fanKey(index, suffixes[i]));
            if (!values[i]) throw FanControlError("Fan " + std::to_string(index) + " readings are unavailable");
        }
        // Stored only once all four reads succeeded, so a half-read pair of limits never enters
        // the cache.
        if (limits == limits_.end()) limits = limits_.emplace(index, std::make_pair(*values[0], *values[1])).first;
        ControlledFan fan;
        fan.id = index;
        fan.minimum = limits->second.first;
        fan.maximum = limits->second.second;
        fan.actual = *values[2];
        fan.target = *values[3];
        fan.mode = mode;
        fan.controlMinimum = VerifiedFanMinimum::controlMinimum(model_, count, fan.minimum, fan.maximum);
        fans.push_back(fan);
    }
    if (pass_) pass_->fans = fans;
    return fans;
}

// Returns the status instead of throwing, because callers differ in what they do with a failure:
// retry, collect or ignore it.
std::int32_t SMCFanDevice::setMode(std::int64_t fan, std::int32_t mode) const {
    wrote();
    const auto index = static_cast<std::int32_t>(fan);
    return isIntel() ? ov_intel_set_mode(connection_, index, mode, &keys_)
                     : ov_set_mode(connection_, index, mode, &keys_);
}

// The answer, a "no" included, is remembered until reconnectIfNeeded() replaces the connection.
bool SMCFanDevice::ftstAvailable() {
    if (hasFtst_) return *hasFtst_;
    bool available = false;
    if (!isIntel() && connection_ != 0) {
        TQSMCValue value{};
        available = tq_smc_read_cached(connection_, "Ftst", &value, &keys_) == ioreturn::kSuccess;
    }
    hasFtst_ = available;
    return available;
}

void SMCFanDevice::unlock() {
    if (!ftstAvailable() || unlockedFtst_) return;
    // Set first: a failed unlock is not retried until a hand-back resets it.
    unlockedFtst_ = true;
    wrote();
    std::int32_t status = ov_unlock(connection_, &keys_);
    if (status != ioreturn::kSuccess) throw FanControlError("Fan unlock: SMC 0x" + fanStatusHex(status));
}

// Sets the flag without writing to the SMC: unlock() then does nothing, and the next hand-back
// sends the reset.
void SMCFanDevice::assumeUnlocked() { unlockedFtst_ = ftstAvailable(); }

// Fans are handled one by one and failures are collected, so one refusing fan does not keep the
// others from their targets. When this throws, some writes may already have taken effect.
void SMCFanDevice::setManual(const std::map<std::int64_t, double>& targets, const std::vector<ControlledFan>& current,
                             const std::set<std::int64_t>& stuckManualFans) {
    if (!stuckManualFans.empty()) {
        // A failed unlock is ignored here, since the mode writes below report their own failures.
        try {
            unlock();
        } catch (const FanControlError&) {
        }
    }
    std::vector<std::string> failures;
    for (const auto& [id, speed] : targets) {
        const std::string name = "fan" + std::to_string(id);
        const ControlledFan* fan = nullptr;
        for (const ControlledFan& candidate : current) {
            if (candidate.id == id) {
                fan = &candidate;
                break;
            }
        }
        // One unit of slack absorbs rounding: with a maximum of 6000, 6001 is accepted and 6001.5
        // refused.
        if (!fan || !std::isfinite(speed) || speed < fan->allowedMinimum() - 1 || speed > fan->maximum + 1) {
            failures.push_back(name + ": target outside limits");
            continue;
        }
        if (fan->mode != 1) {
            std::int32_t status = setMode(id, 1);
            // A refused mode write triggers one unlock and one retry. As unlock() sets its flag
            // even when it fails, a second refusing fan goes straight to the failure list.
            if (status != ioreturn::kSuccess && ftstAvailable() && !unlockedFtst_) {
                try {
                    unlock();
                } catch (const FanControlError&) {
                }
                status = setMode(id, 1);
            }
            if (status != ioreturn::kSuccess) {
                failures.push_back(name + " mode: SMC 0x" + fanStatusHex(status));
                continue;
            }
        } else if (std::fabs(speed - fan->target) <= 2) {
            // Already manual and close enough, so no write is spent: with a target of 3000, a
            // request for 3002 is skipped and 3003 is written. A fan just switched to mode 1
            // always gets its target.
            continue;
        }
        wrote();
        std::int32_t status = ov_set_target(connection_, static_cast<std::int32_t>(id), speed, &keys_);
        if (status != ioreturn::kSuccess) failures.push_back(name + " target: SMC 0x" + fanStatusHex(status));
    }
    if (!failures.empty()) throw FanControlError("Fan write failed: " + joined(failures));
}

// Without ids, every fan in mode 1 is released. An empty list releases none, yet the unlock is
// still reset if no fan is forced.
void SMCFanDevice::setSystem(const std::optional<std::vector<std::int64_t>>& ids) {
    // Within a pass that has written nothing yet, the pass's own reading is the current one.
    const std::vector<ControlledFan> fans = pass_ && pass_->fans ? *pass_->fans : readFans();
    auto listed = [&](std::int64_t id) {
        if (!ids) return true;
        for (std::int64_t candidate : *ids) {
            if (candidate == id) return true;
        }
        return false;
    };
    std::vector<std::string> failures;
    bool otherForced = false;
    for (const ControlledFan& fan : fans) {
        if (fan.mode != 1) continue;
        if (!listed(fan.id)) {
            // The unlock is shared by the fans, so it stays in place while a fan outside the list
            // is still forced.
            otherForced = true;
            continue;
        }
        std::int32_t status = setMode(fan.id, 0);
        if (status != ioreturn::kSuccess)
            failures.push_back("fan" + std::to_string(fan.id) + ": SMC 0x" + fanStatusHex(status));
    }
    // Attempted even after a failed mode write. A missing key counts as reset; after any other
    // failure the flag stays set and the next hand-back tries again.
    if (unlockedFtst_ && !otherForced) {
        wrote();
        std::int32_t status = ov_reset_unlock(connection_, &keys_);
        if (status == ioreturn::kSuccess || status == ioreturn::kNotFound) {
            unlockedFtst_ = false;
        } else {
            failures.push_back("unlock reset: SMC 0x" + fanStatusHex(status));
        }
    }
    if (!failures.empty()) throw FanControlError("System restore failed: " + joined(failures));
}

void SMCFanDevice::setSystemUnread(const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) (void)setMode(id, 0);
    // With the modes unknown, there is no check for other forced fans, unlike in setSystem().
    if (unlockedFtst_) {
        wrote();
        std::int32_t status = ov_reset_unlock(connection_, &keys_);
        if (status == ioreturn::kSuccess || status == ioreturn::kNotFound) unlockedFtst_ = false;
    }
}

// Each round reads the fans, writes what is missing and waits 150 ms. The deadline is tested last,
// so even a timeout of 0 makes one full attempt; an exception from readFans() or setManual() ends
// the wait at once.
void SMCFanDevice::holdMaximum(double timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    std::set<std::int64_t> previous;
    while (true) {
        const std::vector<ControlledFan> fans = readFans();
        // Without fans this never becomes true, and the call runs into its timeout.
        bool atMaximum = !fans.empty();
        for (const ControlledFan& fan : fans) {
            // The target confirms the maximum, not the actual speed: for a maximum of 6000, 5991
            // passes and 5990 does not.
            if (fan.mode != 1 || std::fabs(fan.target - fan.maximum) >= 10) atMaximum = false;
        }
        if (atMaximum) return;
        std::set<std::int64_t> waiting;
        std::set<std::int64_t> stuck;
        std::map<std::int64_t, double> targets;
        for (const ControlledFan& fan : fans) {
            targets[fan.id] = fan.maximum;
            if (fan.mode == 1) continue;
            waiting.insert(fan.id);
            // A fan is stuck when the previous round's mode write did not take: mode 0 in round
            // one only marks it as waiting, mode 0 again in round two makes setManual() unlock
            // first.
            if (previous.count(fan.id) != 0) stuck.insert(fan.id);
        }
        setManual(targets, fans, stuck);
        previous = std::move(waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (Clock::now() >= deadline) throw FanControlError("Fans did not confirm maximum speed");
    }
}

} // namespace ostrel
