/*
 * Grades a single SMC temperature read and joins finished readings into a TelemetrySnapshot. A
 * read takes one of three routes: an error makes it unavailable, a recognised inactive response is
 * replaced by the key's recent valid reading if there is one, and anything else is graded by
 * SensorCatalog. The routes share lastValid_, which valid readings fill and errors or rejected
 * reads clear, so calls for one key need to come in sampling order.
 */
#include "FanCore/TemperatureResolver.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "FanControlCore/FanThermalKeys.hpp"

namespace ostrel {

namespace {

// Single-precision constants widened to double, as "flt " values arrive.
constexpr double inactiveTp0A = 8.425000190734863;
constexpr double inactive67 = 6.699999809265137;
constexpr double inactive4633 = 4.632999897003174;

// Consulted only when the chip name is empty; a chip name that is present decides by its prefix
// alone.
constexpr std::array<std::string_view, 4> m2Models{"Mac14,5", "Mac14,6", "Mac14,9", "Mac14,10"};
constexpr std::string_view m2Prefix = "Apple M2";

// The tolerance is inclusive: 6.7005 matches 6.7, 6.702 does not.
bool near(double value, double target) {
    return std::fabs(value - target) <= TemperatureResolver::inactiveResponseTolerance;
}

// Limits which valid readings may later stand in for an inactive response. The "Tp0A" exception
// mirrors the one in isInactiveResponse(), so that key can be held even when its descriptor puts
// it outside the cpu group.
bool mayBeHeld(const SensorReading& reading, const std::string& key, const std::string& model) {
    return reading.group == SensorGroup::cpu || (key == "Tp0A" && model == "Mac14,5");
}

} // namespace

std::string shortestDecimal(double value) {
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room. to_chars writes no terminator, hence the string is built from the end pointer.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

bool TemperatureResolver::isInactiveResponse(std::optional<double> value, const std::string& key,
                                             const std::string& model, const std::string& chip) {
    // Returning false without a value is what lets resolve() dereference the value after a true
    // answer.
    if (!value || !std::isfinite(*value)) return false;
    std::string lookup;
    // "Apple M2 Max" is passed on whole, an empty chip on "Mac14,6" becomes "Apple M2", and any
    // other non-empty chip ends the check even if the model is listed.
    if (chip.compare(0, m2Prefix.size(), m2Prefix) == 0) lookup = chip;
    else if (chip.empty() && std::find(m2Models.begin(), m2Models.end(), model) != m2Models.end())
        lookup = std::string(m2Prefix);
    else return false;
    // Decided before the inventory lookup, so this key matches whether or not the inventory counts
    // it as a CPU sensor. On other keys or models 8.425 is an ordinary value.
    if (model == "Mac14,5" && key == "Tp0A" && near(*value, inactiveTp0A)) return true;
    // The cheap comparison comes first, so the inventory is built only for values that look
    // inactive.
    if (!near(*value, inactive67) && !near(*value, inactive4633)) return false;
    const auto inventory = FanThermalKeys::inventory(lookup, model, std::span<const std::string>(&key, 1));
    return std::find(inventory.cpu.begin(), inventory.cpu.end(), key) != inventory.cpu.end();
}

SensorReading TemperatureResolver::resolve(const std::string& key, const std::string& model, const std::string& chip,
                                           std::optional<double> value, const std::optional<std::string>& dataType,
                                           const std::optional<std::string>& error, Date at,
                                           const std::optional<SensorDescriptor>& descriptor) {
    return resolve(key, model, chip, value, dataType, error, at, descriptor ? &*descriptor : nullptr);
}

SensorReading TemperatureResolver::resolve(const std::string& key, const std::string& model, const std::string& chip,
                                           std::optional<double> value, const std::optional<std::string>& dataType,
                                           const std::optional<std::string>& error, Date at,
                                           const SensorDescriptor* descriptor) {
    SensorReading result;
    result.key = key;
    // A supplied descriptor spares the catalog lookup; its strings are copied because it belongs
    // to the caller, while the catalog's temporary can be moved from.
    if (descriptor) {
        result.name = descriptor->name;
        result.group = descriptor->group;
        result.mapping = descriptor->mapping;
    } else {
        auto named = SensorCatalog::descriptor(key, model, chip);
        result.name = std::move(named.name);
        result.group = named.group;
        result.mapping = std::move(named.mapping);
    }
    result.dataType = dataType;
    // The raw number is kept before any judgement, so a rejected reading still shows what arrived
    // although celsius stays empty.
    if (value && std::isfinite(*value)) result.rawCelsius = value;
    result.sampledAt = at;

    // An error outranks the value: even a finite number that came with it never reaches celsius.
    if (error) {
        result.quality = ReadingQuality::unavailable;
        result.error = error;
    } else if (dataType && *dataType == "flt " && isInactiveResponse(value, key, model, chip)) {
        const std::string shown = shortestDecimal(*value);
        auto held = lastValid_.find(key);
        if (held != lastValid_.end()) {
            const double age = secondsBetween(held->second.sampledAt, at);
            // A reading taken exactly 10 s ago is still used, one of 10.5 s is dropped. A negative
            // age means the sample is dated before the held reading, which is refused as well.
            if (age >= 0 && age <= maximumHeldAge) {
                result.quality = ReadingQuality::cached;
                result.celsius = held->second.celsius;
                // The original time is kept and lastValid_ is left alone, so repeated inactive
                // responses cannot prolong a held value. With a valid reading at 0 s and inactive
                // responses at 4, 8 and 12 s, the first two are cached and the third is
                // unavailable.
                result.sampledAt = held->second.sampledAt;
                result.error = "SMC вернул неподтверждённое значение " + shown +
                               " °C. Показано последнее корректное измерение этого датчика; максимум 10 с.";
                return result;
            }
            lastValid_.erase(held);
        }
        result.quality = ReadingQuality::unavailable;
        result.error =
            "SMC вернул неподтверждённое значение " + shown + " °C; свежего корректного измерения этого датчика нет.";
        return result;
    } else {
        // Only a valid grade sets celsius; an invalid one gets a message, and any other grade
        // passes through with neither.
        result.quality = SensorCatalog::temperatureQuality(value);
        if (result.quality == ReadingQuality::valid) result.celsius = value;
        else if (result.quality == ReadingQuality::invalid) result.error = "Нулевое или неподтверждённое показание";
    }

    // Any other outcome forgets the key, so a held value never bridges a failure: valid at 0 s,
    // error at 2 s and inactive at 3 s gives unavailable, not the value from 0 s.
    if (result.quality == ReadingQuality::valid && mayBeHeld(result, key, model))
        lastValid_.insert_or_assign(key, result);
    else lastValid_.erase(key);
    return result;
}

TelemetrySnapshot TelemetryProviderPolicy::snapshot(Date at, const std::string& model, std::vector<SensorReading> smc,
                                                    std::vector<SensorReading> independent, std::vector<FanReading> fans,
                                                    const std::optional<std::string>& smcError, int scanIssues,
                                                    double durationMS, const std::optional<std::string>& storageModel,
                                                    std::optional<int> fanCount) {
    TelemetrySnapshot snapshot;
    snapshot.sampledAt = at;
    snapshot.model = model;
    snapshot.sensors = std::move(smc);
    // Independent readings follow the SMC ones in their given order; equal keys are not merged.
    snapshot.sensors.insert(snapshot.sensors.end(), std::make_move_iterator(independent.begin()),
                            std::make_move_iterator(independent.end()));
    // Cached readings do not count here, so a snapshot made up only of held values still carries
    // an error.
    const bool anyValid = std::any_of(snapshot.sensors.begin(), snapshot.sensors.end(), [](const SensorReading& s) {
        return s.quality == ReadingQuality::valid && s.celsius && std::isfinite(*s.celsius);
    });
    if (!anyValid)
        snapshot.error = smcError ? *smcError : "Все температурные показания недоступны; повторный опрос автоматически";
    // Recorded even when another source delivered a valid temperature and snapshot.error therefore
    // stays empty.
    if (smcError) snapshot.providerIssues = std::vector<std::string>{*smcError};
    snapshot.fans = std::move(fans);
    snapshot.scanIssueCount = scanIssues;
    snapshot.sampleDurationMS = durationMS;
    snapshot.storageModel = storageModel;
    snapshot.fanCountReported = fanCount;
    return snapshot;
}

std::optional<int> TelemetryProviderPolicy::fanCount(std::optional<double> value) {
    // The range is checked before the cast, because converting a double that int cannot hold is
    // undefined. Zero is a real answer; 2.5 and 9 are not.
    if (!value || !std::isfinite(*value) || *value < 0 || *value > 8 || std::trunc(*value) != *value) return std::nullopt;
    return static_cast<int>(*value);
}

} // namespace ostrel
