/*
 * Checks and holds a Mac's fans at maximum through the SMC, and reports fan and temperature
 * readings. Construction identifies the machine, opens one connection, captures the fan limits and
 * picks the temperature keys that can be read. The other methods reuse that connection and compare
 * fresh fan readings with the captured limits. The limits are also kept in the host context, so a
 * later instance must match what an earlier one stored.
 */
#include "OstrelUpdater/MaxInsurance.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "CFanControl/CFanControl.hpp"
#include "CSMC/CSMC.hpp"
#include "FanControlCore/FanThermalKeys.hpp"
#include "FanControlCore/IntelThermalSensors.hpp"
#include "FanControlCore/RecoveryOwnershipMarker.hpp"
#include "FanSMC/SMCFanDevice.hpp"
#include "OstrelUpdateCore/UpdateCoolingInsurance.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/System/System.hpp"

namespace ostrel::updater {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
bool containsIntel(const std::string& brand) {
    std::string lower(brand.size(), '\0');
    std::transform(brand.begin(), brand.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("intel") != std::string::npos;
}

// A key that reads with a temperature type.
bool readableTemperature(std::uint32_t connection, const std::string& key) {
    TQSMCValue value{};
    if (tq_smc_read(connection, key.c_str(), &value) != 0) return false;
    // The length of 4 is given explicitly so that the type code need not end in a zero byte.
    return FanThermalKeys::isTemperatureType(std::string_view(value.type, 4));
}

// Checks come before the cast because converting a NaN or out-of-range double to an integer is
// undefined. With a range of 0 to 8, 2.0 gives 2, while 2.5, 9.0 and the NaN of a failed read all
// give nullopt.
std::optional<std::int64_t> wholeNumber(double value, std::int64_t low, std::int64_t high) {
    if (!std::isfinite(value) || value != std::floor(value) || value < static_cast<double>(low) ||
        value > static_cast<double>(high))
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

} // namespace

// Asks for the size first, then fetches the bytes. A failure of the second call is reported as a
// changed identity, since the size had just been obtained. The result is cut at the first zero
// byte, so the four bytes of "Mac" plus terminator come back as three characters.
std::string MaxInsurance::text(const char* name) {
    std::size_t size = 0;
    if (sys::sysctlByName(name, nullptr, &size) != 0 || size < 1 || size > 4095) throw UpdateFailure(identityUnavailable);
    std::string buffer(size, '\0');
    if (sys::sysctlByName(name, buffer.data(), &size) != 0) throw UpdateFailure(identityChanged);
    return buffer.substr(0, buffer.find('\0'));
}

// Both a failed read and a failed decode become NaN, so callers must test for it: NaN compares
// unequal even to itself.
double MaxInsurance::read(std::uint32_t connection, const char* key) {
    TQSMCValue value{};
    if (tq_smc_read(connection, key, &value) != 0) return std::numeric_limits<double>::quiet_NaN();
    double result = 0;
    if (!tq_smc_decode(&value, &result)) return std::numeric_limits<double>::quiet_NaN();
    return result;
}

// Throws when the fan count or a mode is unreadable, so a returned list is never cut short. A
// count of zero is valid and gives an empty list. Limits and speeds are stored as read, and may
// therefore be NaN.
std::vector<ControlledFan> MaxInsurance::readFans(std::uint32_t connection, bool isIntel, const std::string& model) {
    const auto count = wholeNumber(read(connection, "FNum"), 0, 8);
    if (!count) throw UpdateFailure(fanCountUnavailable);
    std::vector<ControlledFan> fans;
    for (std::int32_t i = 0; i < *count; ++i) {
        std::int32_t mode = 0;
        const std::int32_t status = isIntel ? ov_intel_mode(connection, i, &mode) : ov_mode(connection, i, &mode);
        if (status != 0) throw UpdateFailure(fanModeUnavailable);
        const std::string prefix = "F" + std::to_string(i);
        ControlledFan fan;
        fan.id = i;
        fan.minimum = read(connection, (prefix + "Mn").c_str());
        fan.maximum = read(connection, (prefix + "Mx").c_str());
        fan.actual = read(connection, (prefix + "Ac").c_str());
        fan.target = read(connection, (prefix + "Tg").c_str());
        fan.mode = mode;
        fan.controlMinimum = VerifiedFanMinimum::controlMinimum(model, *count, fan.minimum, fan.maximum);
        fans.push_back(fan);
    }
    return fans;
}

// If this throws, the destructor does not run, so the catch block below has to close the
// connection itself.
MaxInsurance::MaxInsurance(CoolingContext& context) : context_(context) {
    model_ = text(sys::kModelName);
    const std::string brand = text(sys::kBrandName);
    isIntel_ = containsIntel(brand);
    if (tq_smc_open(&c_) != 0) {
        c_ = 0;
        throw UpdateFailure(readbackUnavailable);
    }
    try {
        capability_.emplace(readFans(c_, isIntel_, model_));
        // This is a reference into the host context. The first instance fills it; a later one with
        // different limits throws before the assignment, leaving the stored value intact.
        auto& captured = context_.host.insuranceCapability();
        if (captured && !(*captured == *capability_)) throw UpdateFailure(limitsChanged);
        captured = *capability_;

        std::vector<std::string> kept;
        if (isIntel_) {
            const auto count = wholeNumber(read(c_, "#KEY"), 1, 32768);
            if (!count) throw UpdateFailure(inventoryUnavailable);
            for (std::int64_t index = 0; index < *count; ++index) {
                // Four key characters plus a terminating zero. An index that cannot be read is
                // skipped rather than failing the whole scan.
                char key[5] = {};
                if (tq_smc_key_at(c_, static_cast<std::uint32_t>(index), key) != 0) continue;
                const std::string name(key);
                // The name test comes first, so the extra SMC read is spent only on keys that
                // could be CPU or GPU sensors.
                if ((IntelThermalSensors::cpuName(name) || IntelThermalSensors::gpuName(name)) &&
                    readableTemperature(c_, name))
                    kept.push_back(name);
            }
        } else {
            // No list of available keys exists yet, so nullopt is passed here to obtain
            // candidates. The calls after this branch repeat the lookup with the keys that proved
            // readable.
            const auto all = FanThermalKeys::inventory(brand, model_, std::nullopt);
            std::vector<std::string> candidates = all.cpu;
            candidates.insert(candidates.end(), all.gpu.begin(), all.gpu.end());
            for (const auto& key : FanThermalKeys::supplementalDiagnostics(brand, model_, std::nullopt))
                candidates.push_back(key);
            // A key can be named by more than one list; the search keeps its first position and
            // avoids a second read once it is kept.
            for (const auto& key : candidates)
                if (std::find(kept.begin(), kept.end(), key) == kept.end() && readableTemperature(c_, key))
                    kept.push_back(key);
        }
        const std::span<const std::string> available(kept);
        const auto inventory = FanThermalKeys::inventory(brand, model_, available);
        cpuKeys_ = inventory.cpu;
        gpuKeys_ = inventory.gpu;
        extraKeys_ = FanThermalKeys::supplementalDiagnostics(brand, model_, available);
        // CPU temperatures are mandatory, whereas the GPU and extra lists may be empty.
        if (cpuKeys_.empty()) throw UpdateFailure(cpuTemperaturesUnavailable);
    } catch (...) {
        tq_smc_close(c_);
        c_ = 0;
        throw;
    }
}

MaxInsurance::~MaxInsurance() {
    if (c_ != 0) tq_smc_close(c_);
}

bool MaxInsurance::nativeOnly() const { return capability_->passive() || context_.host.nativeSystemOnly(); }

std::optional<double> MaxInsurance::hottest() const {
    // NaN is turned into nullopt so that an unreadable key counts as missing and never enters a
    // comparison as a number.
    return UpdateThermalCoverage::hottest(cpuKeys_, gpuKeys_, extraKeys_,
                                          [this](const std::string& key) -> std::optional<double> {
                                              const double value = read(c_, key.c_str());
                                              if (std::isnan(value)) return std::nullopt;
                                              return value;
                                          });
}

// Supplies establish with three steps: claim or validate the ownership marker, drive the fans to
// maximum, and confirm that no fan is under manual control. Which steps run is decided by
// establish from the capability and the final flag.
void MaxInsurance::hold() {
    UpdateCoolingInsurance::establish(
        *capability_,
        [this] {
            RecoveryOwnershipMarker marker(context_.host.marker());
            // An existing marker is adopted only when it is the protected root-owned file.
            if (marker.exists()) {
                marker.validateProtectedExisting();
            } else {
                marker.claim();
            }
        },
        [this] {
            SMCFanDevice device;
            device.holdMaximum(holdTimeout);
            // Reads the fans again after the hold, so limits that no longer match the captured
            // ones raise an error here.
            capability_->requireMatching(readFans(c_, isIntel_, model_));
        },
        [this] {
            const auto fans = readFans(c_, isIntel_, model_);
            capability_->requireMatching(fans);
            // Any nonzero mode counts as manual control by another owner.
            for (const auto& fan : fans)
                if (fan.mode != 0) throw UpdateFailure(unexpectedManualOwner);
        },
        context_.host.nativeSystemOnly());
}

// The two clock readings bracket the hardware reads. From 10.0 to 10.4 the sample is fresh; at
// 11.0 it is stale, as it is if the clock went backwards. The negated test also makes a NaN time
// stale. Stale samples report maximum and spinning as false and omit the temperature, but still
// list fan values.
json::Json MaxInsurance::sample() const {
    const double t0 = context_.now();
    std::optional<std::vector<ControlledFan>> fans;
    // A failed read or mismatched limits leaves fans empty instead of ending the sample, so both
    // flags become false and the fan arrays are left out.
    try {
        auto read = readFans(c_, isIntel_, model_);
        capability_->requireMatching(read);
        fans = std::move(read);
    } catch (...) {
    }
    const std::optional<double> temperature = hottest();
    const double t1 = context_.now();
    const bool stale = !(t1 >= t0 && t1 - t0 < 1);

    json::Json record = capability_->record();
    // Stamped with the start time, so a reader never takes the values for newer than they are.
    record["at"] = t0;
    record["passive"] = capability_->passive();
    record["nativeSystemOnly"] = context_.host.nativeSystemOnly();
    record["maximum"] = fans && !stale && capability_->maximum(*fans);
    record["spinning"] = fans && !stale && capability_->spinning(*fans);
    if (fans) {
        json::Json modes = json::Json::array();
        json::Json targets = json::Json::array();
        json::Json speeds = json::Json::array();
        // One pass in id order fills the three arrays, so the same index means the same fan in
        // each.
        for (const auto& fan : update::sortedById(*fans)) {
            modes.push_back(fan.mode);
            targets.push_back(fan.target);
            speeds.push_back(fan.actual);
        }
        record["fan_modes"] = modes;
        record["fan_targets"] = targets;
        record["fan_rpm"] = speeds;
    }
    if (!stale && temperature) record["temperature"] = *temperature;
    return record;
}

// Takes a full sample, temperatures included, so slow sensor reads can also make this false.
bool MaxInsurance::spinning() const { return sample().value("spinning", false); }

} // namespace ostrel::updater
