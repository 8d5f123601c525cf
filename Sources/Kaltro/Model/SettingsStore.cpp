/*
 * Reads the stored settings document during construction, migrates or replaces it, and normalizes
 * the result into value_. Later changes go through setValue(), which uses assign() to tell
 * observers before value_ is replaced and write() to serialize value_ into the defaults. The
 * first-launch flag is separate: the constructor raises it in the defaults and
 * consumeFirstLaunchOstrel() lowers it. The selected tab has its own observers and is not
 * persisted.
 */
#include "Kaltro/Model/SettingsStore.hpp"

#include "Kaltro/Model/MainThreadRule.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ostrel {

namespace {

// Tables for recognizing rule lists the user never changed. They differ only in the first three
// steps, for example 40 against 50 percent at 50 °C, so the stored profile version decides which
// one to compare with.
constexpr std::array<FactoryStep, 5> versionOneSteps{{{50, 40}, {60, 50}, {70, 65}, {80, 80}, {85, 100}}};
constexpr std::array<FactoryStep, 5> versionTwoSteps{{{50, 50}, {60, 60}, {70, 70}, {80, 80}, {85, 100}}};

class UnreadableSettings : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

SettingsStore::SettingsStore(platform::UserDefaults& preferences, bool allowFirstLaunchActivation, bool persistMigration)
    : preferences_(preferences) {
    if (allowFirstLaunchActivation) {
        // Has to be evaluated before the flags below are set, because seenKey itself counts as a
        // sign of an earlier launch.
        bool existing = preferences_.object(settingsKey) || preferences_.object(sampleIntervalKey) ||
                        preferences_.object(seenKey) || preferences_.object(pendingKey);
        // On empty defaults this is true and pendingKey is stored. If the program quits before the
        // flag is consumed, the next launch finds existing true but still activates through
        // pendingKey.
        shouldActivateOstrelOnFirstLaunch_ = preferences_.boolValue(pendingKey) || !existing;
        if (!existing) preferences_.set(pendingKey, true);
        preferences_.set(seenKey, true);
    }

    // A defaults file that could not be read was kept by the defaults; the failure is recorded here.
    if (std::optional<std::string> failure = preferences_.loadFailure())
        OstrelCopy::record(UnreadableSettings("defaults unreadable, defaults used: " + *failure));

    std::optional<OstrelSettings> decoded;
    if (auto stored = preferences_.object(settingsKey)) {
        try {
            // get_if yields null when the entry holds another type. The throw then takes the same
            // path as a parse or decode failure, leaving decoded empty.
            const auto* bytes = std::get_if<platform::DefaultsData>(&*stored);
            if (!bytes) throw UnreadableSettings("stored settings are not data");
            decoded = OstrelSettings::fromJson(json::parse(std::span<const std::uint8_t>(*bytes)));
        } catch (const std::exception& error) {
            // Not silently lost: the document is kept beside the settings before defaults replace it.
            unreadableDocument_ = std::move(*stored);
            OstrelCopy::record(
                UnreadableSettings(std::string("settings document unreadable, defaults used: ") + error.what()));
        }
    }

    bool markedForWriting = false;
    OstrelSettings loaded;
    if (decoded) {
        loaded = std::move(*decoded);
        // Without a version only empty lists are filled; lists that contain rules are kept as they
        // are.
        if (!loaded.ostrelProfileVersion) {
            if (loaded.adapterRules.empty()) loaded.adapterRules = OstrelSettings::factoryOstrelRules();
            if (loaded.batteryRules.empty()) loaded.batteryRules = OstrelSettings::factoryOstrelRules();
            loaded.ostrelProfileVersion = 3;
            markedForWriting = true;
        } else if (*loaded.ostrelProfileVersion <= 2) {
            // Version 1 selects the first table and every other value up to 2 the second. Versions
            // from 3 upwards do not enter this branch.
            std::span<const FactoryStep> reference =
                *loaded.ostrelProfileVersion == 1 ? std::span(versionOneSteps) : std::span(versionTwoSteps);
            // Each list is judged separately, so an edited adapter list survives while an
            // untouched battery list moves to the current factory rules.
            if (OstrelSettings::isFactoryProfile(loaded.adapterRules, reference))
                loaded.adapterRules = OstrelSettings::factoryOstrelRules();
            if (OstrelSettings::isFactoryProfile(loaded.batteryRules, reference))
                loaded.batteryRules = OstrelSettings::factoryOstrelRules();
            loaded.ostrelProfileVersion = 3;
            markedForWriting = true;
        }
        if (!loaded.showExperimentalThermal) {
            loaded.showExperimentalThermal = loaded.showUnmapped;
            markedForWriting = true;
        }
    } else {
        markedForWriting = true;
        if (preferences_.object(sampleIntervalKey)) {
            double interval = preferences_.doubleValue(sampleIntervalKey);
            // Rounded first, then limited: 2.6 becomes 3, 0.2 becomes 1 and 9 becomes 5. A
            // non-finite number becomes 1.
            loaded.pollInterval = std::isfinite(interval) ? std::clamp(std::round(interval), 1.0, 5.0) : 1.0;
        }
        loaded.showExperimentalThermal = loaded.showUnmapped;
    }
    value_ = loaded.normalized();
    // Corrections made by normalized() alone do not set markedForWriting; they reach the defaults
    // with the next write.
    if (persistMigration && markedForWriting) write();
}

void SettingsStore::assign(OstrelSettings newValue) {
    requireMainThread();
    // Observers run while value_ still holds the old settings, so they must use the argument to
    // see the new ones.
    for (const auto& [token, observer] : valueObservers_) observer(newValue);
    value_ = std::move(newValue);
}

void SettingsStore::setValue(OstrelSettings newValue) {
    OstrelSettings previous = value_;
    assign(std::move(newValue));
    OstrelSettings normalized = value_.normalized();
    if (!(normalized == value_)) {
        // The corrected value is published as a second change and written even when it equals
        // the value before the assignment; one write serves both steps.
        assign(std::move(normalized));
        write();
        return;
    }
    // Assigning an equal value still notifies observers but causes no write.
    if (!(value_ == previous)) write();
}

void SettingsStore::setSelectedTab(SettingsTab tab) {
    requireMainThread();
    for (const auto& [token, observer] : tabObservers_) observer(tab);
    selectedTab_ = tab;
}

void SettingsStore::write() {
    std::string document;
    try {
        // Serialized before the defaults are touched, so a failure leaves both the stored settings
        // and the kept document alone.
        document = json::dump(value_.toJson());
    } catch (const std::exception&) {
        return; // nothing is written; the value in memory stays
    }
    // The old document is stored before settingsKey is overwritten. The reset limits this to the
    // first successful serialization.
    if (unreadableDocument_) {
        preferences_.set(unreadableSettingsKey, std::move(*unreadableDocument_));
        unreadableDocument_.reset();
    }
    preferences_.set(settingsKey, platform::DefaultsData(document.begin(), document.end()));
}

// The flag is lowered before synchronize(), whose result is returned, so true also means that
// synchronize() reported success.
bool SettingsStore::consumeFirstLaunchOstrel() {
    if (!preferences_.boolValue(pendingKey)) return false;
    preferences_.set(pendingKey, false);
    return preferences_.synchronize();
}

void SettingsStore::restoreOstrelDefaults() {
    consumeFirstLaunchOstrel();
    // Each step starts from the value the previous setValue() left, including its normalization.
    // Observers are notified at every step, and a step that changes nothing is not written.
    OstrelSettings next = value_;
    next.adapterRules = OstrelSettings::factoryOstrelRules();
    setValue(next);
    next = value_;
    next.batteryRules = OstrelSettings::factoryOstrelRules();
    setValue(next);
    next = value_;
    next.fanRampSeconds = 5;
    setValue(next);
    next = value_;
    next.ostrelProfileVersion = 3;
    setValue(std::move(next));
}

int SettingsStore::observeValue(ValueObserver observer) {
    requireMainThread();
    valueObservers_.emplace(nextToken_, std::move(observer));
    // Both observer maps draw from this counter, so a token is unique across them and
    // removeObserver() can erase it from both.
    return nextToken_++;
}

int SettingsStore::observeSelectedTab(TabObserver observer) {
    requireMainThread();
    tabObservers_.emplace(nextToken_, std::move(observer));
    return nextToken_++;
}

void SettingsStore::removeObserver(int token) {
    requireMainThread();
    valueObservers_.erase(token);
    tabObservers_.erase(token);
}

} // namespace ostrel
