/*
 * Keeps a polled conversation with the fan daemon going and turns its replies into published
 * values. A timer tick goes through poll() and requestStatus() to a proxy; the answer comes back
 * over onMain() to receive(), an error to failed(). Both paths depend on connectionID_: failed()
 * replaces it, so whatever the dropped connection still delivers no longer matches. Nothing is
 * polled or released before start(), and shutdown() blocks its caller until the release is
 * answered, fails or times out.
 */
#include "Kaltro/FanControl/FanControlService.hpp"

#include "CLegacyIPC/OstrelLegacyServe.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Log/Log.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel {

// The release at quit waits on this; a reply or a transport error finishes it from its own thread.
struct FanControlService::ReleaseWait {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool done = false;

    // Clears `done` as well, so a release that finished earlier cannot satisfy the next wait.
    void arm() {
        std::lock_guard lock(mutex);
        armed = true;
        done = false;
    }
    void finish() {
        {
            std::lock_guard lock(mutex);
            // Transport errors from ordinary polling also arrive here; unless a release is armed
            // they are ignored, and only the first finish counts.
            if (!armed || done) return;
            done = true;
        }
        changed.notify_all();
    }
    void wait(double seconds) {
        std::unique_lock lock(mutex);
        // The predicate covers a reply that came before the wait began as well as spurious
        // wakeups. A timeout just returns, and disarming then makes a late reply harmless.
        changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
        armed = false;
    }
};

FanControlService::FanControlService(std::shared_ptr<OstrelFanHelperProtocol> transport,
                                     FanControlEnvironment environment)
    : env_(std::move(environment)), releaseWait_(std::make_shared<ReleaseWait>()),
      status_(localized("Fan control is off. Enable it in Settings \xE2\x86\x92 Fan.")), transport_(std::move(transport)),
      connectionID_(randomUuid()) {}

// Sends no release: only shutdown() hands the fans back. Callbacks still queued find `alive_`
// expired and do nothing.
FanControlService::~FanControlService() {
    timer_.reset();
    if (connection_) connection_->invalidate();
    if (legacyTransport_) legacyTransport_->invalidate();
}

int FanControlService::observe(std::function<void()> willChange) { return observers_.add(std::move(willChange)); }

void FanControlService::removeObserver(int token) { observers_.remove(token); }

double FanControlService::now() const { return env_.clock->wallSeconds(); }

void FanControlService::onMain(std::weak_ptr<int> alive, FanControlService* service,
                               std::function<void(FanControlService&)> work) {
    // The raw pointer is used only after the check, and both happen on the main queue. This holds
    // as long as the service is also destroyed there, since it then cannot vanish between the
    // check and the work.
    dispatch::Queue::main().async([alive = std::move(alive), service, work = std::move(work)] {
        if (alive.expired()) return;
        work(*service);
    });
}

void FanControlService::start() {
    if (enabled_) return;
    // Set before refresh(), which returns at once while the service is not enabled. The first
    // status request thus needs no wait for the first tick.
    enabled_ = true;
    refresh();
    timer_ = env_.makeTimer(pollInterval, [alive = std::weak_ptr<int>(alive_), this] {
        if (alive.expired()) return;
        poll();
    });
}

void FanControlService::poll() {
    if (!enabled_) return;
    // While not ready, an unregistered daemon is not contacted; its registration state is shown
    // instead. Once ready, polling goes on without asking for the registration, and an injected
    // transport skips the check altogether.
    if (!ready_ && !transport_ && env_.registrationStatus() != 1) {
        publish(ready_, false);
        publish(status_, env_.registrationDescription());
        return;
    }
    requestStatus();
}

void FanControlService::requestStatus() {
    // One status request at a time, but a lost reply must not stop the poll for good. With a
    // request sent at 0 s and no answer, the ticks at 3, 6 and 9 s are skipped and the one at 12 s
    // sends again.
    if (statusInFlight_ && now() - lastStatusAt_ <= statusGuard) return;
    auto helper = proxy();
    if (!helper) return;
    statusInFlight_ = true;
    lastStatusAt_ = now();
    // Captured with the request, so receive() can tell a reply of this connection from one that
    // outlived it.
    const Uuid id = connectionID_;
    helper->status([alive = std::weak_ptr<int>(alive_), self = this, id](std::vector<std::uint8_t> data) {
        onMain(alive, self,
               [data = std::move(data), id](FanControlService& service) { service.receive(data, id, false); });
    });
}

// An injected transport wins over both protocol lines. Otherwise the connection is made on first
// use and kept until failed() drops it, so the next request after a failure builds a new one.
std::shared_ptr<OstrelFanHelperProtocol> FanControlService::proxy() {
    if (transport_) return transport_;
    if (env_.modernLine) {
        const Uuid id = connectionID_;
        return makeConnection().proxy([alive = std::weak_ptr<int>(alive_), self = this, id](std::string text) {
            onMain(alive, self, [id, text = std::move(text)](FanControlService& service) {
                // One broken connection can report through several calls and through its event
                // handler. The first report changes the identity, so the others do not tear down
                // the replacement.
                if (service.connectionID_ == id) service.failed(text);
            });
        });
    }
    if (!legacyTransport_) {
        // Transport errors carry no connection identity: each is a failure of the current connection.
        legacyTransport_ = env_.makeLegacyTransport(
            [alive = std::weak_ptr<int>(alive_), self = this, wait = releaseWait_](std::string text) {
                // Called directly on the delivering thread: during shutdown() the main queue is
                // blocked in the wait, and work posted to it could not end that wait.
                wait->finish();
                onMain(alive, self, [text = std::move(text)](FanControlService& service) { service.failed(text); });
            });
    }
    return legacyTransport_;
}

FanHelperConnection& FanControlService::makeConnection() {
    if (!connection_) {
        const Uuid id = connectionID_;
        connection_ = env_.makeConnection([alive = std::weak_ptr<int>(alive_), self = this, id] {
            onMain(alive, self, [id](FanControlService& service) {
                if (service.connectionID_ == id) service.failed(std::string(connectionLostText));
            });
        });
    }
    return *connection_;
}

std::shared_ptr<OstrelFanHelperProtocol> FanControlService::syncProxy() {
    if (transport_) return transport_;
    // Errors of the release only end the wait; they do not reach failed(), which would publish a
    // connection failure while quitting.
    if (env_.modernLine) return makeConnection().proxy([wait = releaseWait_](std::string) { wait->finish(); });
    // A client that was started always sends the release, also after the last failure dropped the
    // transport: otherwise a fixed speed or the rules would keep running with no application left.
    return proxy();
}

void FanControlService::receive(const std::vector<std::uint8_t>& data, Uuid connection, bool applied) {
    // A stale reply leaves the flags alone, because failed() has already cleared them and they may
    // now belong to a newer request.
    if (connection != connectionID_) return;
    if (applied) publish(busy_, false);
    else statusInFlight_ = false;
    // Checked before decoding, so an oversized reply is never parsed: 65536 bytes are accepted,
    // 65537 are not.
    if (data.size() > replyLimit) return failed(std::string(invalidResponseText));
    std::optional<FanHelperStatus> decoded;
    try {
        decoded = FanHelperStatus::decode(std::span<const std::uint8_t>(data));
    } catch (const std::exception&) {
    }
    // A decoding exception leaves `decoded` empty and ends here too, like a reply of another
    // protocol version: the connection is dropped and built anew.
    if (!decoded || decoded->protocolVersion != FanHelperStatus::currentProtocolVersion)
        return failed(std::string(invalidResponseText));
    const FanHelperStatus& reply = *decoded;

    publish(helperStatus_, decoded);
    publish(ready_, reply.supported);
    publish(status_, OstrelCopy::fanMessage(reply.message));
    // The daemon's own error comes first. Without one, an error raised locally stays visible until
    // `localErrorUntil_`, and a later reply clears it. A missing engine then overrides either.
    if (reply.commandError)
        publish(commandError_, std::optional<std::string>(OstrelCopy::fanMessage(*reply.commandError)));
    else if (now() > localErrorUntil_) publish(commandError_, std::optional<std::string>());
    if (!reply.engine)
        publish(commandError_, std::optional<std::string>(
                                   localized("Ostrel is finishing an update. Fan modes will be available in a moment.")));

    // The first reply with a policy sets the selection to what the daemon is already doing and
    // sends nothing. A pending start-up preset holds this off, so the daemon's old mode does not
    // replace it.
    if (!adoptedHelperPolicy_) {
        if (reply.policy && !startupPending_) {
            adoptedHelperPolicy_ = true;
            sentPolicy_ = reply.policy;
            FanControlPreset adopted = FanControlPreset::system;
            switch (reply.policy->mode) {
            case FanPolicyMode::system: adopted = FanControlPreset::system; break;
            case FanPolicyMode::fixed: {
                const std::int64_t percent = reply.policy->percent;
                // The limits lie halfway between the presets, so a percentage maps to the nearest
                // one: 37 gives quarter, 38 half, 63 threeQuarter and 88 maximum.
                adopted = percent <= 37   ? FanControlPreset::quarter
                          : percent <= 62 ? FanControlPreset::half
                          : percent <= 87 ? FanControlPreset::threeQuarter
                                          : FanControlPreset::maximum;
                break;
            }
            case FanPolicyMode::rules: adopted = FanControlPreset::automaticMaximum; break;
            }
            publish(selected_, adopted);
        }
    } else if (!applied && reply.engine && reply.policy && !busy_) {
        // Restores the chosen preset after the daemon restarted and came back with System.
        if (auto wanted = requestedPolicy(selected_); wanted && *wanted != *reply.policy) send(*wanted);
    }
    // Comes last, so it runs with the values this reply has just published.
    activateStartupPresetIfReady();
}

// The raw text goes to the log only, while the user sees a general message. The selected preset is
// kept, which lets receive() ask for it again after reconnecting.
void FanControlService::failed(const std::string& message) {
    log::system("Ostrel fan helper: %@", {message});
    publish(ready_, false);
    publish(busy_, false);
    // Without this, the next poll could be held back by a request whose reply will no longer be
    // accepted.
    statusInFlight_ = false;
    publish(status_,
            localized("Could not connect to fan control. Open Settings \xE2\x86\x92 Fan and refresh the connection."));
    // Replaced before the old connection is invalidated, so an event caused by the invalidation
    // carries an outdated identity.
    connectionID_ = randomUuid();
    if (connection_) {
        connection_->invalidate();
        connection_.reset();
    }
    if (legacyTransport_) {
        legacyTransport_->invalidate();
        legacyTransport_.reset();
    }
}

void FanControlService::shutdown() {
    timer_.reset();
    if (enabled_) {
        if (auto helper = syncProxy()) {
            // Must precede release(): finish() ignores an unarmed wait, so a very fast reply would
            // be lost and quitting would take the full 1.5 s.
            releaseWait_->arm();
            helper->release([wait = releaseWait_](std::vector<std::uint8_t>) { wait->finish(); });
            // A release that fails or goes unanswered is not reported: quitting with no helper
            // installed, or none running, is ordinary.
            releaseWait_->wait(releaseWaitSeconds);
        }
    }
    // Makes a second call send nothing, and lets start() work again.
    enabled_ = false;
}

void FanControlService::install() {
    try {
        env_.installRegistration();
    } catch (const std::exception&) {
        publish(status_, localized("Could not enable fan control. Check Ostrel in System Settings \xE2\x86\x92 Login "
                                   "Items & Extensions and try again."));
        return;
    }
    publish(status_, env_.registrationDescription());
    const int state = env_.registrationStatus();
    // State 2 needs the user's approval, so the matching settings pane is opened; this happens on
    // the modern line only.
    if (state == 2 && env_.modernLine) env_.openSystemSettingsLoginItems();
    refresh();
}

void FanControlService::refresh() {
    if (!enabled_) return;
    // Unlike poll(), this looks at the registration even while ready, so a daemon that is no
    // longer registered stops being shown as ready.
    if (transport_ || env_.registrationStatus() == 1) {
        requestStatus();
        return;
    }
    publish(ready_, false);
    publish(status_, env_.registrationDescription());
}

} // namespace ostrel
