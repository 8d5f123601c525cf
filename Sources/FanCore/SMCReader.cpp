/*
 * Turns the machine's SMC, HID, storage and battery readings into one snapshot per sample() call.
 * A sample opens or checks the connection, scans the key list when no keys are known, reads all
 * temperature keys or a compact subset, then adds the other sources and judges the connection by
 * the result. A failure of the connection as a whole goes through failSMC(), which closes it and
 * arms the back-off that later samples consult. The key list, descriptors and compact marks are
 * parallel, so a discovery must rebuild them together.
 */
#include "FanCore/SMCReader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "FanControlCore/FanThermalKeys.hpp"
#include "FanControlCore/IntelThermalSensors.hpp"
#include "FanCore/IntelFanMode.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/System/System.hpp"

namespace ostrel {

namespace {

constexpr const char* smcUnavailable = "Температурные показания SMC недоступны";
constexpr const char* linkLost = "Связь с AppleSMC потеряна";
constexpr const char* postponed = "; повторная попытка временно отложена, восстановление автоматически";
constexpr const char* notTemperature = "SMC response is not a temperature";

// Errors of discovery, domain "Kaltro.SMC": 1 = the key count is unreadable, 2 = no temperature key.
class SMCDiscoveryError : public std::runtime_error {
public:
    SMCDiscoveryError(int code, const char* sentence) : std::runtime_error(sentence), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

double systemUptime() { return Clock::system().uptime(); }

// The whole-number test and the 32768 ceiling make the later cast to uint32 exact and bound the
// scan in discover(). A count of zero is treated as unreadable.
bool validKeyCount(const SMCKeyRead& read) {
    return !read.error && read.value && std::isfinite(*read.value) && std::trunc(*read.value) == *read.value &&
           *read.value >= 1 && *read.value <= 32768;
}

bool isTemperatureType(const std::optional<std::string>& type) {
    return FanThermalKeys::isTemperatureType(type ? std::string_view(*type) : std::string_view());
}

// A speed outside 0 to 20000 is dropped, not clamped; NaN fails both comparisons and is dropped
// too.
std::optional<double> fanSpeed(const SMCKeyRead& read) {
    if (read.value && *read.value >= 0 && *read.value <= 20000) return read.value;
    return std::nullopt;
}

} // namespace

SMCReader::SMCReader()
    : SMCReader(identity(sys::kModelName, std::nullopt).value_or("Модель не прочитана"),
                identity(sys::kBrandName, 255).value_or(""), StorageIdentity::read(),
                std::make_shared<LiveSMCTelemetryTransport>(), &systemUptime, TelemetryIndependentProviders{}) {
    providers_ = TelemetryIndependentProviders::live(storageModel_, chip_);
}

SMCReader::SMCReader(std::string model, std::string chip, std::optional<std::string> storageModel,
                     std::shared_ptr<SMCTelemetryReadTransport> transport, std::function<double()> uptime,
                     TelemetryIndependentProviders providers)
    : transport_(std::move(transport)), providers_(std::move(providers)), uptime_(std::move(uptime)),
      model_(std::move(model)), chip_(std::move(chip)), storageModel_(std::move(storageModel)) {}

SMCReader::~SMCReader() {
    std::lock_guard guard(lock_);
    transport_->close();
}

// Asks for the length first, then fetches. The limit applies to the reported length, which counts
// the terminating zero, and the text is cut at the first zero byte.
std::optional<std::string> SMCReader::identity(const char* name, std::optional<std::size_t> maximum) {
    std::size_t length = 0;
    if (sys::sysctlByName(name, nullptr, &length) != 0 || length == 0) return std::nullopt;
    if (maximum && length > *maximum) return std::nullopt;
    std::string buffer(length, '\0');
    if (sys::sysctlByName(name, buffer.data(), &length) != 0) return std::nullopt;
    buffer.resize(std::min(length, buffer.size()));
    return buffer.substr(0, buffer.find('\0'));
}

// compactKeys_, lastFull_ and lastHID_ stay, so a sample after a failure can still list the
// compact keys as failed rows until the next full sweep.
void SMCReader::invalidate() {
    transport_->close();
    temperatureKeys_.clear();
    temperatures_.reset();
    descriptors_.clear();
}

void SMCReader::clearBackoff() {
    retry_ = SMCDiscoveryRetry{};
    lastSMCFailure_.reset();
}

void SMCReader::discover() {
    const auto count = transport_->read("#KEY");
    if (!validKeyCount(count)) throw SMCDiscoveryError(1, "Не удалось прочитать список аппаратных датчиков");
    scanIssues_ = 0;
    std::vector<std::string> found;
    const auto total = static_cast<std::uint32_t>(*count.value);
    for (std::uint32_t index = 0; index < total; ++index) {
        auto key = transport_->key(index);
        // One unreadable index is counted and skipped, so a gap in the list costs that key and not
        // the whole scan.
        if (!key) {
            ++scanIssues_;
            continue;
        }
        if (key->size() != 4 || key->front() != 'T') continue;
        const auto read = transport_->read(*key);
        // The type decides, even if the value failed to read, so a temperature key that is briefly
        // unreadable stays in the list. An error counts as a scan issue just when no temperature
        // type came with it.
        if (read.type && FanThermalKeys::isTemperatureType(*read.type)) found.push_back(std::move(*key));
        else if (read.error) ++scanIssues_;
    }
    if (found.empty()) throw SMCDiscoveryError(2, "Доступные температурные ключи не найдены");
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    temperatureKeys_ = std::move(found);

    descriptors_.clear();
    compactKeys_.clear();
    compactIndex_.clear();
    inCompact_.assign(temperatureKeys_.size(), false);
    for (std::size_t i = 0; i < temperatureKeys_.size(); ++i) {
        const auto& key = temperatureKeys_[i];
        descriptors_.push_back(SensorCatalog::descriptor(key, model_, chip_));
        const auto group = descriptors_.back().group;
        // CPU and GPU keys join the fixed menuKeys in the compact set; the rest wait for a full
        // sweep. With five keys of which positions 1 and 3 qualify, compactIndex_ is {1, 3} and
        // inCompact_ is {0, 1, 0, 1, 0}.
        if (group == SensorGroup::cpu || group == SensorGroup::gpu ||
            std::find(menuKeys.begin(), menuKeys.end(), key) != menuKeys.end()) {
            compactKeys_.push_back(key);
            compactIndex_.push_back(i);
            inCompact_[i] = true;
        }
    }
    // The old readings follow the old key positions and can't be matched to the new list. Emptying
    // them also forces the sample in progress to do a full sweep.
    lastFull_.clear();
    nextFullSweep_ = 0;
}

std::optional<std::string> SMCReader::prepareSMC(bool& carried) {
    carried = false;
    if (!transport_->isOpen()) {
        // A refused attempt repeats the last sentence with a postponement note and doesn't count
        // as another failure, so frequent sampling doesn't lengthen the wait.
        if (!retry_.permitsAttempt(uptime_())) return lastSMCFailure_.value_or(smcUnavailable) + postponed;
        if (auto failure = transport_->open()) return failSMC(std::move(*failure));
    } else if (!temperatureKeys_.empty()) {
        // Open since an earlier sample: this sample's readings show whether the link still holds.
        carried = true;
        return std::nullopt;
    }
    // The connection is new but the keys survived, as after resetForWake(): one read of the key
    // count replaces the full scan.
    if (!temperatureKeys_.empty()) return checkLink();
    try {
        discover();
    } catch (const SMCDiscoveryError& error) {
        return failSMC(error.what());
    }
    return std::nullopt;
}

// Keys known from before on a connection: the key list must still answer.
std::optional<std::string> SMCReader::checkLink() {
    if (validKeyCount(transport_->read("#KEY"))) return std::nullopt;
    return failSMC(linkLost);
}

std::string SMCReader::failSMC(std::string sentence) {
    invalidate();
    retry_.failed(uptime_());
    lastSMCFailure_ = sentence;
    return sentence;
}

std::vector<FanReading> SMCReader::readFans(std::optional<int>& fanCount) {
    fanCount = TelemetryProviderPolicy::fanCount(transport_->read("FNum").value);
    std::vector<FanReading> fans;
    if (!fanCount) return fans;
    const bool intel = IntelThermalSensors::isIntel(chip_);
    // The outer optional tells whether the key was read, the inner one whether it gave a value, so
    // a failed read isn't repeated for the next fan.
    std::optional<std::optional<double>> forceMask; // "FS! " is one key for every fan: read once
    fans.reserve(static_cast<std::size_t>(*fanCount));
    for (int i = 0; i < *fanCount; ++i) {
        // Fan keys "F<i>xx"; the count is at most 8, so i is one digit.
        auto fanKey = [i](char a, char b) { return std::string{'F', static_cast<char>('0' + i), a, b}; };
        auto mode = transport_->read(fanKey('m', 'd')).value;
        if (!mode) mode = transport_->read(fanKey('M', 'd')).value;
        FanReading fan;
        fan.id = i;
        if (intel) {
            if (!forceMask) forceMask = transport_->read("FS! ").value;
            fan.modeRaw = IntelFanMode::resolve(mode, *forceMask, i);
        } else if (mode && std::isfinite(*mode) && std::trunc(*mode) == *mode && *mode >= 0 && *mode <= 255) {
            fan.modeRaw = static_cast<int>(*mode);
        }
        if (model_ == "Mac14,5" && *fanCount == 2) fan.name = i == 0 ? "Left Side" : "Right Side";
        else fan.name = "Fan " + std::to_string(i + 1);
        fan.actualRPM = fanSpeed(transport_->read(fanKey('A', 'c')));
        fan.targetRPM = fanSpeed(transport_->read(fanKey('T', 'g')));
        fan.minimumRPM = fanSpeed(transport_->read(fanKey('M', 'n')));
        fan.maximumRPM = fanSpeed(transport_->read(fanKey('M', 'x')));
        fans.push_back(std::move(fan));
    }
    return fans;
}

TelemetrySnapshot SMCReader::sample() {
    std::lock_guard guard(lock_);
    const auto start = std::chrono::steady_clock::now();
    bool carried = false;
    auto smcError = prepareSMC(carried);
    const Date now = std::chrono::system_clock::now();
    const double clock = uptime_();

    // The third test catches a clock that moved back: a sweep at 100 sets the next to 130, so a
    // clock of 90 is below 130 - 30 and sweeps at once. An empty lastFull_ leaves nothing to reuse
    // for the other keys.
    const bool full =
        detailed_ || clock >= nextFullSweep_ || clock < nextFullSweep_ - fullSweepInterval || lastFull_.empty();
    // Keys, descriptors and the compact marks all come from the last discovery; after an
    // invalidation only the compact key names remain, and they are read without descriptors.
    const bool keysKnown = !temperatureKeys_.empty();
    std::vector<SensorReading> smc;
    smc.reserve(full ? temperatureKeys_.size() : temperatureKeys_.size() + compactKeys_.size());
    auto readKey = [&](const std::string& key, const SensorDescriptor* descriptor) {
        auto read = transport_->read(key);
        if (!read.error && !isTemperatureType(read.type)) read.error = notTemperature;
        smc.push_back(temperatures_.resolve(key, model_, chip_, read.value, read.type, read.error,
                                            std::chrono::system_clock::now(), descriptor));
    };
    if (full) {
        for (std::size_t i = 0; i < temperatureKeys_.size(); ++i) readKey(temperatureKeys_[i], &descriptors_[i]);
        lastFull_ = smc;
        // HID is read on full sweeps alone and compact samples reuse this list, while storage and
        // battery below are asked again each time.
        lastHID_ = providers_.hid ? providers_.hid(now) : std::vector<SensorReading>{};
        nextFullSweep_ = clock + fullSweepInterval;
    } else {
        for (std::size_t c = 0; c < compactKeys_.size(); ++c)
            readKey(compactKeys_[c], keysKnown ? &descriptors_[compactIndex_[c]] : nullptr);
        // Freshly read compact keys come first, then the last sweep's readings of the others. The
        // link test below relies on the fresh ones being in front.
        if (keysKnown)
            for (std::size_t i = 0; i < lastFull_.size(); ++i)
                if (!inCompact_[i]) smc.push_back(lastFull_[i]);
    }

    // On a connection carried over from an earlier sample, no fresh valid reading asks whether the
    // link itself is lost, as the check of a reopened connection does. A lost link leaves what a
    // sample without keys has: the compact keys' failures, no readings carried over.
    const auto fresh = full ? smc.size() : compactKeys_.size();
    if (carried && std::none_of(smc.begin(), smc.begin() + static_cast<std::ptrdiff_t>(fresh),
                                [](const SensorReading& reading) { return reading.quality == ReadingQuality::valid; })) {
        if (auto lost = checkLink()) {
            smcError = std::move(lost);
            // checkLink() has emptied the key list, so the rows shrink to match: none after a full
            // sweep, the compact rows otherwise. The connection is closed by now, which also skips
            // the fans and the health check below.
            smc.resize(full ? 0 : fresh);
            if (full) lastFull_.clear();
        }
    }

    std::vector<SensorReading> independent = lastHID_;
    if (storageTemperatureEnabled_ && providers_.storage)
        if (auto reading = providers_.storage(now)) independent.push_back(std::move(*reading));
    if (providers_.battery)
        if (auto reading = providers_.battery(now)) independent.push_back(std::move(*reading));

    std::optional<int> fanCount;
    std::vector<FanReading> fans;
    // Fans are read before the health check, which may close the connection, so a sample whose
    // temperatures all fail can still report its fans.
    if (transport_->isOpen()) fans = readFans(fanCount);

    if (transport_->isOpen()) {
        // Reused readings count here too. The back-off is cleared by a valid reading, not by a
        // successful open, so a connection that opens but yields no valid temperature keeps
        // lengthening the wait.
        const bool healthy = std::any_of(smc.begin(), smc.end(), [](const SensorReading& reading) {
            return reading.quality == ReadingQuality::valid;
        });
        if (healthy) {
            clearBackoff();
        } else {
            smcError = failSMC(smcUnavailable);
        }
    }

    const double durationMS = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return TelemetryProviderPolicy::snapshot(now, model_, std::move(smc), std::move(independent), std::move(fans),
                                             smcError, scanIssues_, durationMS, storageModel_, fanCount);
}

// Forgets the keys, so the next sample scans the whole list again, without waiting for a pending
// retry.
void SMCReader::reset() {
    std::lock_guard guard(lock_);
    invalidate();
    scanIssues_ = 0;
    clearBackoff();
}

// Keeps keys and descriptors, unlike reset(), so the next sample reopens and just checks the link.
// Clearing the back-off lets that happen at once.
void SMCReader::resetForWake() {
    std::lock_guard guard(lock_);
    transport_->close();
    temperatures_.reset();
    clearBackoff();
}

void SMCReader::setDetailed(bool on) {
    std::lock_guard guard(lock_);
    if (!detailed_ && on) nextFullSweep_ = 0;
    detailed_ = on;
}

void SMCReader::setStorageTemperatureEnabled(bool on) {
    std::lock_guard guard(lock_);
    storageTemperatureEnabled_ = on;
}

} // namespace ostrel
