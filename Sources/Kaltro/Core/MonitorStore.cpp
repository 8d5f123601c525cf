// Construction, the sampling loop, the hand-off of each sample, the interval, sleep and wake, the
// application of changed settings and the start of the services.

#include "Kaltro/Core/MonitorStore.hpp"

#include "FanControlCore/FanControlIdentity.hpp"
#include "FanControlCore/FanEngine.hpp"
#include "FanCore/SMCReader.hpp"
#include "Kaltro/Core/FanStatusImage.hpp"
#include "Kaltro/Core/GlobalShortcutService.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Core/OstrelStartupContext.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Platform/Power/Power.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace ostrel {

namespace {

// The conversion truncates towards zero and has no defined result for NaN or out-of-range values,
// so callers must pass finite seconds; interval_ is clamped before it gets here.
dispatch::Duration duration(double seconds) {
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
}

// A whole number of seconds from 1 to 5; halves round away from zero.
double clampedInterval(double seconds) {
    // NaN would pass through the rounding and clamping unchanged, and infinity would end as 5;
    // both give 1 instead. Among finite values 0.2 gives 1, 2.5 gives 3 and 9 gives 5.
    if (!std::isfinite(seconds)) return 1;
    return std::clamp(std::round(seconds), 1.0, 5.0);
}

// The power stand-in asks before a sleep; the application only takes note and lets it go at once.
std::shared_ptr<void> observeSystemPower(std::function<void()> willSleep, std::function<void()> didWake) {
    // The callback needs the object that registerForSystemPower returns only afterwards, so both
    // sides share this block. Its pointer is null until the registration has returned and again
    // once it is being released.
    struct Registration {
        std::mutex mutex; // guards `power`
        power::SystemPower* power = nullptr;
    };
    auto registration = std::make_shared<Registration>();
    auto power = power::SystemPower::registerForSystemPower(
        [registration, willSleep = std::move(willSleep), didWake = std::move(didWake)](std::uint32_t type,
                                                                                       std::intptr_t argument) {
            if (type == power::kIOMessageSystemWillSleep) willSleep();
            if (type == power::kIOMessageSystemHasPoweredOn) didWake();
            // These two kinds are questions that wait for an answer. The store's willSleep merely
            // posts to the main queue, so the answer does not wait until sampling has stopped.
            if (type == power::kIOMessageSystemWillSleep || type == power::kIOMessageCanSystemSleep) {
                std::lock_guard lock(registration->mutex);
                if (registration->power) registration->power->allowPowerChange(argument);
            }
        });
    // A null result makes the constructor keep no power observer; the store then runs without
    // sleep and wake notices.
    if (!power) return nullptr;
    std::lock_guard lock(registration->mutex);
    registration->power = power.get();
    // The deleter clears the shared pointer under the lock, so a callback running at the same
    // moment either finishes its answer first or finds null. The lock is released before the
    // delete, so a destructor that waits for a running callback would not block on it.
    return std::shared_ptr<void>(power.release(), [registration](void* pointer) {
        {
            std::lock_guard forget(registration->mutex);
            registration->power = nullptr;
        }
        delete static_cast<power::SystemPower*>(pointer);
    });
}

// Any change of the appearance settings counts: the store reads reduce motion again.
std::shared_ptr<void> observeAppearance(std::function<void()> changed) {
    // Ties the observer's registration to a lifetime: dropping the last reference removes it.
    // Copying is forbidden because each copy would remove the same token again.
    struct Subscription {
        explicit Subscription(platform::Appearance::Token registered) : token(registered) {}
        ~Subscription() { platform::Appearance::system().removeObserver(token); }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        platform::Appearance::Token token;
    };
    return std::make_shared<Subscription>(platform::Appearance::system().addObserver(
        [changed = std::move(changed)](const platform::AppearanceSettings&) { changed(); }));
}

} // namespace

MonitorStoreEnvironment MonitorStoreEnvironment::standard() {
    MonitorStoreEnvironment env;
    env.makeFanControl = [] { return std::make_unique<FanControlService>(); };
    env.makeServices = [] { return std::make_unique<MonitoringServices>(); };
    env.observePower = observeSystemPower;
    env.reduceMotion = [] { return platform::Appearance::system().current().reduceMotion; };
    env.observeAccessibility = observeAppearance;
    // The timer ticks on the main queue, so the tick may use the store directly. Its first tick
    // comes after one interval, not at once.
    env.makeTimer = [](double interval, std::function<void()> tick) -> std::shared_ptr<void> {
        auto timer = std::make_shared<dispatch::Timer>(dispatch::Queue::main(), duration(interval), duration(interval),
                                                       std::chrono::milliseconds(100), std::move(tick));
        timer->resume();
        return timer;
    };
    // The constructor compares this address with that of its preferences to recognise the real
    // defaults.
    env.standardPreferences = &MonitorStore::standardDefaults();
    env.arguments = OstrelStartupContext::processArguments();
    env.environment = OstrelStartupContext::processEnvironment();
    return env;
}

platform::UserDefaults& MonitorStore::standardDefaults() {
    // One object for the whole process, which is what makes the comparison by address work.
    static platform::FileDefaults defaults{std::string(FanControlIdentity::app)};
    return defaults;
}

// The order of the steps matters: the settings are loaded before the reader and the interval that
// depend on them, initial snapshots are accepted once the services and fan control exist, and
// sampling starts last.
MonitorStore::MonitorStore(std::vector<TelemetrySnapshot> initialSnapshots, bool startsMonitoring, Sample sample,
                           Action reset, Action wakeReset, platform::UserDefaults& preferences, StatusClock statusClock,
                           MonitorStoreEnvironment environment)
    : env_(std::move(environment)), snapshot_(TelemetrySnapshot::failed("Mac", localized(readingMessage))),
      statusIndicator_(FanStatusImage::make(std::nullopt, std::nullopt, std::nullopt, nullptr, false, false, std::nullopt,
                                            std::nullopt, StatusIndicatorAlert{})),
      preferences_(preferences), statusClock_(statusClock ? std::move(statusClock) : StatusClock(FanLeaseClock::now)) {
    // Owned services.
    services_ = env_.makeServices();
    fanControl_ = env_.makeFanControl();
    hotkeys_ = std::make_unique<GlobalShortcutService>(env_.hotKeys ? *env_.hotKeys : platform::HotKeys::system());

    queue_ = std::make_unique<dispatch::Queue>("Kaltro.Telemetry", dispatch::QualityOfService::utility);
    exportQueue_ = std::make_unique<dispatch::Queue>("Ostrel.Export", dispatch::QualityOfService::utility);
    statusReduceMotion_ = env_.reduceMotion && env_.reduceMotion();

    // A diagnostic start (a preview, any switch) on the real defaults neither rewrites the settings
    // document nor applies the stored start-up preset.
    bool persistMigrations = true;
    bool readStartupPreset = false;
    // Compared by address, not by content. With any other preferences object migrations are
    // written back and no start-up preset is taken up.
    if (env_.standardPreferences == &preferences) {
        const bool diagnostic = OstrelStartupContext::isDiagnostic(env_.arguments, env_.environment);
        persistMigrations = !diagnostic;
        readStartupPreset = startsMonitoring && !sample && initialSnapshots.empty() && !diagnostic;
    }
    settings_ = std::make_unique<SettingsStore>(preferences_, false, persistMigrations);
    appliedSettings_ = settings_->value();
    if (readStartupPreset) {
        // A missing or unknown identifier and the system preset leave nothing pending. The flag is
        // used up by startServices, or cleared by a sleep that comes first.
        const auto preset = fromRawValue<FanControlPreset>(settings_->value().preferredFanPresetID.value_or(""));
        pendingStartupOstrel_ = preset && *preset != FanControlPreset::system;
    }

    if (sample) {
        sampleReading_ = std::move(sample);
        // Waking falls back to the plain reset and then to doing nothing. reset is copied here
        // because the next line moves it away.
        resetWakeReader_ = wakeReset ? std::move(wakeReset) : reset ? reset : Action([] {});
        resetReader_ = reset ? std::move(reset) : Action([] {});
        setStorageReading_ = [](bool) {};
        setDetailedSampling_ = [](bool) {};
    } else {
        // The closures share ownership of the reader, so it lives as long as the last of them,
        // including a copy held by a timer that is still being released. The direct calls here
        // come before any timer runs on queue_.
        auto reader = std::make_shared<SMCReader>();
        reader->setStorageTemperatureEnabled(settings_->value().smartTemperatures);
        sampleReading_ = [reader] { return reader->sample(); };
        resetReader_ = [reader] { reader->reset(); };
        resetWakeReader_ = [reader] { reader->resetForWake(); };
        setStorageReading_ = [reader](bool on) { reader->setStorageTemperatureEnabled(on); };
        setDetailedSampling_ = [reader](bool on) { reader->setDetailed(on); };
        reader->setDetailed(false);
    }

    interval_ = settings_->value().pollInterval;
    // With 2 passed as the previous value, a stored interval of 2 writes nothing, 3 is copied to
    // the separate preference, and 9 is first cut to 5 and then written to both places. No timer
    // starts yet because initialized_ is false.
    applyInterval(2);
    showUnmapped_ = settings_->value().showUnmapped;

    std::weak_ptr<MonitorStore*> weak = self_;
    if (env_.observePower) {
        // Moves the step to the main queue, where the store's state may be touched. That queue is
        // serial, so a sleep and the wake after it run in the order they were posted.
        auto post = [weak](void (MonitorStore::*step)()) {
            dispatch::Queue::main().async([weak, step] {
                if (auto self = weak.lock()) ((**self).*step)();
            });
        };
        if (auto registration =
                env_.observePower([post] { post(&MonitorStore::sleep); }, [post] { post(&MonitorStore::wake); }))
            systemObservers_.push_back(std::move(registration));
    }
    if (env_.observeAccessibility) {
        if (auto registration = env_.observeAccessibility([weak] {
                dispatch::Queue::main().async([weak] {
                    if (auto self = weak.lock()) (**self).accessibilityChanged();
                });
            }))
            systemObservers_.push_back(std::move(registration));
    }

    // Initial snapshots take the same path as live samples, so history, peaks and services receive
    // them too; the last one given ends up as snapshot_.
    for (const TelemetrySnapshot& initial : initialSnapshots) accept(initial);

    if (env_.makeTimer)
        freshnessTimer_ = env_.makeTimer(freshnessInterval, [weak] {
            if (auto self = weak.lock()) (**self).freshnessTick();
        });
    // From here on applyInterval may restart sampling.
    initialized_ = true;

    // Subscribers hear of a new value before it is stored: read it on a later turn.
    settingsToken_ = settings_->observeValue(
        [this](const OstrelSettings&) { later([](MonitorStore& store) { store.applySettings(); }); });
    // The settings window shows the shortcuts' message through the store.
    hotkeysToken_ = hotkeys_->observe([this] { later([](MonitorStore& store) { store.sendChange(); }); });

    if (startsMonitoring) start();
}

MonitorStore::~MonitorStore() {
    // Released first, so that work already waiting on the main queue finds nothing to lock and
    // does not touch a store being destroyed.
    self_.reset();
    // Cancels in place, which can wait for a sample being read; stopSampling avoids that wait by
    // leaving the cancel to the queue.
    if (timer_) timer_->cancel();
    timer_.reset();
    freshnessTimer_.reset();
    systemObservers_.clear();
    // The token is set by startServices, so a store whose services were not started has no
    // observer to remove here.
    if (fanControlToken_) fanControl_->removeObserver(fanControlToken_);
    settings_->removeObserver(settingsToken_);
    hotkeys_->removeObserver(hotkeysToken_);
    if (fanControl_) fanControl_->onUserSelection = nullptr;
}

// MARK: Observation

int MonitorStore::observe(std::function<void()> willChange) {
    requireMainThread();
    const int token = nextToken_++;
    observers_.emplace(token, std::move(willChange));
    return token;
}

void MonitorStore::removeObserver(int token) {
    requireMainThread();
    observers_.erase(token);
}

void MonitorStore::willChange() {
    requireMainThread();
    if (observers_.empty()) return;
    // A copy, so that an observer may remove itself.
    const auto observers = observers_;
    // Because the loop runs over the copy, an observer that another one removes during this round
    // is still called once more.
    for (const auto& [token, observer] : observers) observer();
}

void MonitorStore::sendChange() { willChange(); }

void MonitorStore::later(std::function<void(MonitorStore&)> work) {
    // The work receives the store as an argument instead of capturing it, and is dropped when the
    // store is gone by the time its turn comes.
    dispatch::Queue::main().async([weak = std::weak_ptr<MonitorStore*>(self_), work = std::move(work)] {
        if (auto self = weak.lock()) work(**self);
    });
}

Date MonitorStore::now() const { return env_.clock->wall(); }

// MARK: Assignable published values

void MonitorStore::setHistory(TelemetryHistory history) {
    willChange();
    history_ = std::move(history);
}

void MonitorStore::setPeaks(std::map<std::string, double> peaks) { publish(peaks_, std::move(peaks)); }

void MonitorStore::setMenuAppearancePreviewDark(std::optional<bool> dark) { publish(menuAppearancePreviewDark_, dark); }

void MonitorStore::setSearch(std::string search) { publish(search_, std::move(search)); }

void MonitorStore::setHistorySeconds(double seconds) { publish(historySeconds_, seconds); }

void MonitorStore::setShowUnmapped(bool show) {
    publish(showUnmapped_, show);
    // Written back only when it differs. A value that came from the settings through applySettings
    // therefore causes no second write and no endless exchange between the two.
    if (settings_->value().showUnmapped != show) {
        OstrelSettings changed = settings_->value();
        changed.showUnmapped = show;
        settings_->setValue(std::move(changed));
    }
}

void MonitorStore::setInterval(double seconds) {
    // applyInterval compares against this value to find out whether anything changed, so it is
    // taken before interval_ is overwritten.
    const double previous = interval_;
    willChange();
    interval_ = seconds;
    applyInterval(previous);
}

void MonitorStore::applyInterval(double previous) {
    const double clamped = clampedInterval(interval_);
    // NaN never equals itself, so a non-finite value is always replaced.
    if (!(interval_ == clamped)) {
        // The second pass sees an interval equal to its clamped form, so the recursion ends there.
        // Going from 3 to 7.6 stores 5 first, then runs again with 7.6 as the previous value,
        // saves 5 and restarts the timer.
        const double unclamped = interval_;
        willChange();
        interval_ = clamped;
        applyInterval(unclamped);
        return;
    }
    if (interval_ == previous) return;
    preferences_.set(SettingsStore::sampleIntervalKey, interval_);
    // False when the new interval came from the settings, which then need no write.
    if (settings_->value().pollInterval != interval_) {
        OstrelSettings changed = settings_->value();
        changed.pollInterval = interval_;
        settings_->setValue(std::move(changed));
    }
    // A timer keeps the period it was made with, so a new interval needs a new timer.
    if (initialized_ && monitoring_) start();
}

// MARK: Sampling

void MonitorStore::stopSampling() {
    if (timer_) {
        // Suspended at once, released on its own queue: cancelling here would wait for a sample
        // that is being read, and a late one is dropped by the generation anyway.
        timer_->suspend();
        queue_->async([timer = std::move(timer_)] { timer->cancel(); });
        timer_.reset();
    }
    // Raised even without a timer, so a sample already on its way to the main queue is recognised
    // as old when it arrives.
    ++generation_;
}

void MonitorStore::start() {
    // Starting is also restarting: the old timer goes first. While monitoring is off or the
    // machine sleeps, the call only stops.
    stopSampling();
    if (!monitoring_ || sleeping_) return;
    // Makes isFresh false until a new sample arrives, however young the previous snapshot is, and
    // must be set before the status image is refreshed.
    waitingForSample_ = true;
    refreshStatusIndicator(now());

    // The timer's handler reads on queue_ with copies and leaves the store alone; only the block
    // on the main queue touches it. If the interval changes while a sample of generation 4 is
    // being read, the store is at 5 when that sample arrives, and it is dropped.
    const std::uint64_t expected = generation_;
    std::weak_ptr<MonitorStore*> weak = self_;
    timer_ =
        std::make_shared<dispatch::Timer>(*queue_, dispatch::Duration::zero(), duration(interval_),
                                          duration(samplingLeewaySeconds), [sample = sampleReading_, expected, weak] {
                                              TelemetrySnapshot snapshot = sample();
                                              dispatch::Queue::main().async(
                                                  [snapshot = std::move(snapshot), expected, weak] {
                                                      auto self = weak.lock();
                                                      if (!self) return;
                                                      MonitorStore& store = **self;
                                                      if (store.generation_ != expected || !store.monitoring_ ||
                                                          store.sleeping_)
                                                          return;
                                                      store.accept(snapshot);
                                                  });
                                          });
    timer_->resume();
}

void MonitorStore::accept(const TelemetrySnapshot& sample) {
    // Cleared before isFresh is asked below; otherwise the sample just received would count as
    // stale.
    waitingForSample_ = false;
    willChange();
    snapshot_ = sample;
    statusSampleUptime_ = statusClock_();
    refreshStatusIndicator(now());

    willChange();
    history_.append(sample);

    // Starting from the old peaks keeps the entry of a sensor missing from this sample. A sensor
    // read at 61 and then at 58 stays at 61; readings that are not valid or carry no temperature
    // are passed over.
    std::map<std::string, double> peaks = peaks_;
    for (const SensorReading& reading : sample.sensors) {
        if (reading.quality != ReadingQuality::valid || !reading.celsius) continue;
        auto [entry, inserted] = peaks.try_emplace(reading.key, *reading.celsius);
        if (!inserted) entry->second = std::max(entry->second, *reading.celsius);
    }
    publish(peaks_, std::move(peaks));

    const OstrelSettings& settings = settings_->value();
    // The services and fan control get the snapshot already stored and are told whether it is
    // fresh, so an old initial snapshot is not taken for a current one.
    services_->accept(snapshot_, settings, isFresh(now()));
    fanControl_->accept(snapshot_, settings, isFresh(now()));
}

bool MonitorStore::isFresh(Date at) const {
    if (!monitoring_ || sleeping_ || waitingForSample_ || snapshot_.error) return false;
    const double age = secondsBetween(snapshot_.sampledAt, at);
    // A sample may be three intervals old, but at least 8 s: an interval of 1 allows 8 s, 3 allows
    // 9 s and 5 allows 15 s. A negative age, as after the clock was set back, counts as stale.
    return age >= 0 && age <= std::max(3 * interval_, 8.0);
}

void MonitorStore::sleep() {
    // A sleep before startServices has run gives up the stored start-up preset.
    pendingStartupOstrel_ = false;
    // Set before sampling stops, and it stays set until wake, so a start requested in between
    // makes no timer.
    sleeping_ = true;
    stopSampling();
    refreshStatusIndicator(now());
}

void MonitorStore::wake() {
    // Must be cleared before start, which does nothing while the store counts as sleeping.
    sleeping_ = false;
    // Queued before the new timer's first tick, so the first sample comes from a reset reader.
    queue_->async(resetWakeReader_);
    start();
}

// MARK: Settings

void MonitorStore::applySettings() {
    // Reads the current settings, not the value that was announced. Several changes made before
    // this turn are thus applied as one, and the turns queued for the others find nothing left to
    // do.
    const OstrelSettings value = settings_->value();
    const OstrelSettings old = appliedSettings_;
    if (value == old) return;
    // Remembered before the work below, which can itself change the settings; that change returns
    // on a later turn and is compared with this value.
    appliedSettings_ = value;

    // Whether the two values differ only in the fields `restore` copies back from the old one.
    const auto onlyIn = [&](auto restore) {
        OstrelSettings probe = value;
        restore(probe);
        return probe == old;
    };
    // A new preset identifier alone needs no work, as when onUserSelection has just stored the
    // user's choice. Together with any other change the test fails and the full path runs.
    if (onlyIn([&](OstrelSettings& s) { s.preferredFanPresetID = old.preferredFanPresetID; })) return;
    // These two fields affect only what is shown, so neither the timer nor the services are
    // disturbed.
    if (onlyIn([&](OstrelSettings& s) {
            s.showUnmapped = old.showUnmapped;
            s.showExperimentalThermal = old.showExperimentalThermal;
        })) {
        if (showUnmapped_ != value.showUnmapped) setShowUnmapped(value.showUnmapped);
        refreshStatusIndicator(now());
        sendChange();
        return;
    }
    // A change of the menu's appearance alone only has to reach the observers; even the status
    // image stays as it is.
    if (onlyIn([&](OstrelSettings& s) {
            s.menuAppearanceModeID = old.menuAppearanceModeID;
            s.lightMenuAppearanceID = old.lightMenuAppearanceID;
            s.darkMenuAppearanceID = old.darkMenuAppearanceID;
            s.menuAppearanceID = old.menuAppearanceID;
        })) {
        sendChange();
        return;
    }

    // setInterval restarts the timer itself. The comparison spares a restart when some other
    // setting changed.
    if (interval_ != value.pollInterval) setInterval(value.pollInterval);
    if (showUnmapped_ != value.showUnmapped) setShowUnmapped(value.showUnmapped);
    if (value.logEnabled && !value.logTemperatures && !value.logFanRPM) {
        // Nothing to log: switched off; the change comes back here later.
        OstrelSettings changed = settings_->value();
        changed.logEnabled = false;
        settings_->setValue(std::move(changed));
    }
    if (value.smartTemperatures != old.smartTemperatures) {
        // Runs on queue_ like the sampling, and is queued before start makes the new timer, so the
        // first sample after the restart already follows the new setting.
        queue_->async([setStorage = setStorageReading_, on = value.smartTemperatures] { setStorage(on); });
        if (monitoring_) start();
    }
    if (value.logDirectory != old.logDirectory || value.logInterval != old.logInterval ||
        value.logEnabled != old.logEnabled || value.logTemperatures != old.logTemperatures ||
        value.logFanRPM != old.logFanRPM)
        services_->log().configurationChanged(value);
    services_->update().configurationChanged(value);
    // Before the services are enabled the shortcuts stay unregistered; startServices configures
    // them itself.
    if (services_->enabled()) {
        // Called for any remaining change, since configure returns at once when the shortcuts and
        // flags are the same.
        hotkeys_->configure(value);
        if (value.runMode != old.runMode) {
            if (env_.setActivationPolicy) env_.setActivationPolicy(value.runMode);
            if (value.runMode == AppRunMode::normal) showMainWindow();
        }
    }
    // Hands over the new settings now with the last snapshot, instead of leaving fan control on
    // the old ones until the next sample.
    fanControl_->accept(snapshot_, value, isFresh(now()));
    refreshStatusIndicator(now());
    sendChange();
}

// MARK: Services

void MonitorStore::startServices() {
    services_->setEnabled(true);
    services_->notifications().refresh();
    services_->login().refresh();
    // Taken and cleared in one go, so a second call could not arm the start-up preset again.
    const bool eligible = pendingStartupOstrel_;
    pendingStartupOstrel_ = false;

    std::weak_ptr<MonitorStore*> weak = self_;
    fanControl_->onUserSelection = [weak](FanControlPreset preset) {
        auto self = weak.lock();
        if (!self) return;
        // Starts from the current settings and changes one field, so other changes made since the
        // services started are kept.
        SettingsStore& settings = *(**self).settings_;
        OstrelSettings changed = settings.value();
        changed.preferredFanPresetID = std::string(rawValue(preset));
        settings.setValue(std::move(changed));
    };
    // A missing or unknown identifier falls back to the system preset.
    const auto preset = fromRawValue<FanControlPreset>(settings_->value().preferredFanPresetID.value_or(""))
                            .value_or(FanControlPreset::system);
    fanControl_->armStartupPreset(preset, eligible, [] { return true; });
    fanControl_->start();
    // The change is passed on in a later turn of the main queue, not inside fan control's own
    // notification.
    fanControlToken_ = fanControl_->observe([weak] {
        dispatch::Queue::main().async([weak] {
            if (auto self = weak.lock()) (**self).sendChange();
        });
    });
    hotkeys_->showMainWindow = [weak] {
        if (auto self = weak.lock()) (**self).showMainWindow();
    };
    // The report shows the panel as it was before the press.
    hotkeys_->toggleMenu = [arguments = env_.arguments] {
        GlobalShortcutService::recordOwnMenuState(arguments);
        GlobalShortcutService::pressStatusButton();
    };
    // Comes after both actions are set, so a shortcut pressed right after its registration finds
    // something to run.
    hotkeys_->configure(settings_->value());
}

} // namespace ostrel
