/*
 * Runs a feed check from the decision to start it through to its outcome. An automatic or
 * requested check marks the service busy, fetches the feed on a thread of its own and comes back
 * on the main queue in finishCheck, which publishes a newer release and may start its download, or
 * hands over to checkFailed. A settings change can abandon automatic work midway by raising
 * generation_, after which the late outcome is dropped. Construction settles the first message,
 * and sleep, wake and network events feed the schedule.
 */
#include "Kaltro/Updates/UpdateSettingsService.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/MainBundle.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Network/Network.hpp"
#include "Platform/Power/Power.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

namespace ostrel {

namespace {

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

DomainError badServerResponse() {
    return DomainError(std::string(DomainError::urlDomain), DomainError::badServerResponse,
                       "The server returned a bad response.");
}

// The final address of an answer must keep the scheme "https" and the host and port of `expected`.
bool answerStaysOn(const URLResponse& response, const std::string& expected) {
    // The response carries the address reached after redirects. A redirect to another path on the
    // same host and port passes, since the path is not compared; one to another host or to plain
    // http fails, and so does an address that cannot be parsed.
    auto final = URLParts::parse(response.url);
    auto wanted = URLParts::parse(expected);
    return final && wanted && final->scheme == "https" && final->sameHostAndPort(*wanted);
}

// Rethrowing is the way to get at the exception behind the pointer, so `error` must not be null.
// Something thrown that is not a std::exception still gets a message, through the substitute
// runtime_error.
std::string describeCheckError(std::exception_ptr error, bool downloading) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return OstrelCopy::updateError(e, downloading);
    } catch (...) {
        return OstrelCopy::updateError(std::runtime_error("unknown failure"), downloading);
    }
}

bool isConnectivity(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return OstrelCopy::isConnectivity(e);
    } catch (...) {
        return false;
    }
}

} // namespace

std::function<void()>& UpdateSettingsService::afterStoreHook() {
    static std::function<void()> hook;
    return hook;
}

// Without a result the service counts as unconfigured: the constructor leaves the `notConfigured`
// message in place and check stops before any transfer.
std::optional<std::string> UpdateSettingsService::feedURLFrom(const std::optional<std::string>& infoValue) {
    if (!infoValue) return std::nullopt;
    auto parts = URLParts::parse(*infoValue);
    if (!parts || parts->scheme != "https" || !parts->host || parts->host->empty()) return std::nullopt;
    return infoValue;
}

// With the fallback of 0, a manifest with any positive build counts as newer in finishCheck.
std::int64_t UpdateSettingsService::buildFrom(const std::optional<std::string>& infoValue) {
    return update::parseInteger(infoValue.value_or("0")).value_or(0);
}

// Weekly is 7 and Monthly 30 times 86400 seconds. An unknown or empty frequency falls through to
// daily.
double UpdateSettingsService::frequencySeconds(const std::string& frequency) {
    if (frequency == "Weekly") return 604800;
    if (frequency == "Monthly") return 2592000;
    return 86400;
}

std::optional<std::string> UpdateSettingsService::defaultCacheDirectory() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    // A relative or empty XDG_DATA_HOME is passed over in favour of HOME, which must be absolute
    // too. With HOME at /home/u the result is /home/u/.local/share/Ostrel/Updates. The folder is
    // not created here.
    if (data && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return std::nullopt;
        base = std::string(home) + "/.local/share";
    }
    return base + "/Ostrel/Updates";
}

std::optional<std::string> UpdateSettingsService::installerNotice(std::string_view record, double now) {
    // Parsing with exceptions turned off makes malformed text a discarded value, so a damaged
    // record yields no notice instead of failing the constructor.
    const json::Json document = json::Json::parse(record.begin(), record.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto at = document.find("at");
    if (at == document.end() || !at->is_number()) return std::nullopt;
    // With `at` 1000, a `now` of 4599 gives an age of 3599 and passes; at 4600 the age is 3600 and
    // the record is too old.
    if (!(now - at->get<double>() < recentResultSeconds)) return std::nullopt;
    auto message = document.find("message");
    if (message == document.end() || !message->is_string()) return std::nullopt;
    return localized(message->get<std::string>());
}

UpdateSettingsService::UpdateSettingsService()
    : UpdateSettingsService(feedURLFrom(MainBundle::infoString("OstrelUpdateFeedURL")), std::nullopt, std::nullopt) {}

UpdateSettingsService::UpdateSettingsService(std::optional<std::string> feedURL, std::optional<std::int64_t> currentBuild,
                                             std::optional<std::string> cacheDirectory, Fetch fetch, Transfer transfer,
                                             DateSource clock, bool observeSystem)
    : message_(localized(notConfigured)), clock_(clock ? std::move(clock) : DateSource(wallNow)),
      fetch_(fetch ? std::move(fetch) : Fetch([](const URLRequest& request, const CancellationHandle& cancellation) {
          return OstrelHTTP::data(request, cancellation);
      })),
      transfer_(transfer ? std::move(transfer)
                         : Transfer([](const URLRequest& request, const CancellationHandle& cancellation) {
                               return OstrelHTTP::download(request, cancellation);
                           })),
      cacheDirectory_(std::move(cacheDirectory)), feedURL_(std::move(feedURL)),
      self_(std::make_shared<UpdateSettingsService*>(this)) {
    // The message is settled in rising priority: `notConfigured` from the initializer, `ready`
    // when there is a feed, then a recent installer result. Plain assignment is enough because no
    // observer can be registered yet.
    currentBuild_ = currentBuild ? *currentBuild : buildFrom(MainBundle::infoString("CFBundleVersion"));
    if (feedURL_) message_ = localized(ready);
    // Needs currentBuild_ to be set already, since archives up to that build are the ones removed.
    pruneDownloads(cacheDirectory_, currentBuild_);

    const std::string resultPath =
        std::string(FixedPaths::updateRoot) + "/" + std::string(FixedPaths::updateLastResultFile);
    std::ifstream in(resultPath, std::ios::binary);
    if (in) {
        std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.bad()) {
            // The age is measured with wallNow and not with clock_, so an injected clock has no
            // influence on it.
            if (auto notice = installerNotice(record, wallNow())) {
                message_ = *notice;
                restorationNotice_ = true;
            }
        }
    }
    if (observeSystem) observeSleepAndNetwork();
}

UpdateSettingsService::~UpdateSettingsService() {
    // Goes first so that closures still waiting on the main queue fail to lock their weak pointer
    // and do nothing. forgetPower_ must then run before the power objects are destroyed, because a
    // power callback could otherwise answer through a pointer to a dead object. Both it and
    // pathMonitor_ are empty when the system is not observed.
    self_.reset();
    if (forgetPower_) forgetPower_();
    systemObservers_.clear();
    if (pathMonitor_) pathMonitor_->cancel();
}

int UpdateSettingsService::observe(std::function<void()> willChange) {
    // Tokens count upward and are not reused after removal, so an old token cannot remove a later
    // observer.
    int token = nextToken_++;
    observers_.emplace(token, std::move(willChange));
    return token;
}

void UpdateSettingsService::removeObserver(int token) { observers_.erase(token); }

void UpdateSettingsService::observeSleepAndNetwork() {
    std::weak_ptr<UpdateSettingsService*> weak = self_;
    // The power stand-in asks before a sleep; the application only takes note and lets it go at once.
    struct Registration {
        std::mutex mutex; // guards `power`
        power::SystemPower* power = nullptr;
    };
    auto registration = std::make_shared<Registration>();
    auto power =
        power::SystemPower::registerForSystemPower([weak, registration](std::uint32_t type, std::intptr_t argument) {
            if (type == power::kIOMessageSystemWillSleep) {
                // schedule_ belongs to the main thread, so the callback passes the event on
                // through the main queue and touches no member itself.
                dispatch::Queue::main().async([weak] {
                    if (auto self = weak.lock()) (*self)->schedule_.willSleep();
                });
            } else if (type == power::kIOMessageSystemHasPoweredOn) {
                dispatch::Queue::main().async([weak] {
                    if (auto self = weak.lock()) (*self)->schedule_.didWake((*self)->clock_());
                });
            }
            // The answer does not wait for the queued willSleep. The pointer is null until
            // registration has returned and again after forgetPower_, and the lock keeps it from
            // being cleared while an answer is being given.
            if (type == power::kIOMessageSystemWillSleep || type == power::kIOMessageCanSystemSleep) {
                std::lock_guard lock(registration->mutex);
                if (registration->power) registration->power->allowPowerChange(argument);
            }
        });
    if (power) {
        std::lock_guard lock(registration->mutex);
        registration->power = power.get();
        systemObservers_.push_back(std::move(power));
    }
    forgetPower_ = [registration] {
        std::lock_guard lock(registration->mutex);
        registration->power = nullptr;
    };
    // Started on the main queue below, so this handler may touch schedule_ directly, unlike the
    // power callback.
    pathMonitor_ = std::make_unique<network::PathMonitor>([weak](bool satisfied) {
        if (auto self = weak.lock()) (*self)->schedule_.networkChanged(satisfied);
    });
    pathMonitor_->start(dispatch::Queue::main());
}

// Cancelling is a signal and does not wait for the threads, which hold their own handle to the
// task. The busy flags and generation_ are left to the caller.
void UpdateSettingsService::cancelTasks() {
    if (fetchTask_) fetchTask_->cancel();
    if (downloadTask_) downloadTask_->cancel();
    fetchTask_.reset();
    downloadTask_.reset();
}

void UpdateSettingsService::configurationChanged(const OstrelSettings& settings) {
    configuration_ = settings;
    const bool downloadsAllowed = settings.updatesEnabled && settings.automaticDownloads;
    // A running automatic check needs updatesEnabled alone, an automatic download both settings.
    // Switching off automaticDownloads during a check therefore lets it finish, and finishCheck
    // then skips the download. Work the user started is not cancelled here.
    if ((automaticFetch_ && !settings.updatesEnabled) || (automaticTransfer_ && !downloadsAllowed)) {
        // Makes an outcome already waiting on the main queue stale, which cancelling alone could
        // not do. As finishCheck then returns early, the flags have to be cleared here.
        ++generation_;
        cancelTasks();
        publish(checking_, false);
        publish(downloading_, false);
        automaticFetch_ = false;
        automaticTransfer_ = false;
        publish(message_, localized(cancelledText));
    }
}

void UpdateSettingsService::automaticCheck(const OstrelSettings& settings) {
    // Comes before every early return, so that new settings take effect even when no check is due.
    configurationChanged(settings);
    if (!settings.updatesEnabled || !isConfigured()) return;
    if (checking_ || downloading_ || installing_) return;
    // Keeps the installer's result on display: automatic checks hold off until the user asks for a
    // check, which clears the flag.
    if (restorationNotice_) return;
    const double now = clock_();
    if (!schedule_.isDue(now, frequencySeconds(settings.updateFrequency))) return;
    schedule_.started(now);
    check(true);
}

void UpdateSettingsService::check(bool automaticallyDownload) {
    if (installing_) return;
    if (!automaticallyDownload) restorationNotice_ = false;
    if (!feedURL_) {
        publish(message_, localized(notConfigured));
        return;
    }
    if (checking_ || downloading_) return;
    const std::int64_t captured = ++generation_;
    automaticFetch_ = automaticallyDownload;
    publish(checking_, true);
    publish(message_, localized(checkingText));

    auto task = std::make_shared<Cancellation>();
    fetchTask_ = task;
    URLRequest request{*feedURL_, feedTimeout, true};
    std::weak_ptr<UpdateSettingsService*> weak = self_;
    // The thread works on copies of the fetch function and the request, because the service may be
    // destroyed while the transfer blocks.
    dispatch::startThread([fetch = fetch_, request, task, weak, captured, automaticallyDownload] {
        std::optional<OstrelHTTP::Data> answer;
        std::exception_ptr error;
        try {
            answer = fetch(request, task);
        } catch (...) {
            // An exception leaving the thread would end the process, so it travels to the main
            // queue as a value.
            error = std::current_exception();
        }
        dispatch::Queue::main().async(
            [weak, captured, automaticallyDownload, task, answer = std::move(answer), error]() mutable {
                if (auto self = weak.lock())
                    (*self)->finishCheck(captured, automaticallyDownload, task, std::move(answer), error);
            });
    }).detach();
}

void UpdateSettingsService::finishCheck(std::int64_t captured, bool automatic, const CancellationHandle& task,
                                        std::optional<OstrelHTTP::Data> answer, std::exception_ptr error) {
    // A transfer may return an answer although its task was cancelled; within the current
    // generation that counts as a failure.
    if (!error && task->isCancelled()) error = std::make_exception_ptr(CancellationError());
    if (generation_ != captured) return;
    std::optional<OstrelUpdateManifest> manifest;
    if (!error) {
        try {
            // Status, final address and size are checked before the body is decoded. What is
            // thrown here or by decode and validate ends in checkFailed like a transfer error.
            if (answer->response.statusCode != 200 || !answerStaysOn(answer->response, *feedURL_) ||
                answer->body.size() > static_cast<std::size_t>(OstrelHTTP::dataLimit))
                throw badServerResponse();
            manifest = OstrelUpdateManifest::decode(answer->body);
            manifest->validate(*feedURL_);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) return checkFailed(automatic, error);

    // With a running build of 41, a manifest for 42 is published, while one for 41 or 40 clears
    // available_ and leads to the `upToDate` message.
    publish(available_, manifest->build > currentBuild_ ? manifest : std::nullopt);
    schedule_.succeeded(clock_());
    // An archive from an earlier download may belong to another release, so it is no longer
    // offered.
    publish(downloaded_, std::optional<std::string>());
    publish(checking_, false);
    automaticFetch_ = false;
    fetchTask_.reset();
    publish(message_, available_ ? L(availableFormat, available_->version) : localized(upToDate));
    // Runs last, once the check's flag and task are cleared. It reads the settings as they are
    // now, not as they were when the check began.
    if (automatic && configuration_.updatesEnabled && configuration_.automaticDownloads && available_) download(true);
}

void UpdateSettingsService::checkFailed(bool automatic, std::exception_ptr error) {
    publish(checking_, false);
    automaticFetch_ = false;
    fetchTask_.reset();
    // Clearing the release also keeps installDownloaded from acting on an archive that is still
    // recorded in downloaded_.
    publish(available_, std::optional<OstrelUpdateManifest>());
    // A failed request by the user leaves the schedule alone and shows its error. An automatic
    // check that merely found no connection goes back to the `ready` text, so being offline does
    // not look like a fault.
    if (automatic) {
        schedule_.failed(clock_());
        publish(message_, isConnectivity(error) ? localized(ready) : describeCheckError(error, false));
    } else {
        publish(message_, describeCheckError(error, false));
    }
}

} // namespace ostrel
