/*
 * Receives sleep and wake events from the simulated Mac and passes them to a `Handler`.
 * `simulatedMac` connects and subscribes; a detached thread then reads events from the same
 * channel, while acknowledgements go out on it from whichever thread allows the change. The
 * subscription is shared by the owner and the thread, so it stays valid when the owner goes first.
 */
#include <pthread.h>

#include <mutex>
#include <thread>

#include "Platform/Power/Power.hpp"

namespace ostrel::power {
namespace {

// The subscription outlives its owner on the notification thread, which ends when the machine closes
// the connection; a gone owner only stops the handler from being called.
struct Subscription {
    std::unique_ptr<machine::Channel> channel;
    std::mutex mutex; // guards `handler` and sends on `channel`
    Handler handler;
};

class SimulatedMacPower final : public SystemPower {
public:
    explicit SimulatedMacPower(std::shared_ptr<Subscription> subscription) : subscription_(std::move(subscription)) {
        std::thread([subscription = subscription_] {
            ::pthread_setname_np(::pthread_self(), "Ostrel.Power");
            machine::Frame frame;
            while (subscription->channel->receive(frame)) {
                if (frame.kind != machine::FrameKind::event) continue;
                std::optional<json::Json> event = machine::decodeJson(frame);
                if (!event) continue;
                const std::string name = event->value("event", "");
                Handler handler;
                {
                    // Copied under the lock but called outside it: a handler that calls
                    // `allowPowerChange` directly reaches `acknowledge`, which takes this mutex
                    // again.
                    std::lock_guard lock(subscription->mutex);
                    handler = subscription->handler;
                }
                if (name == "willSleep") {
                    // The id makes a round trip: an event with id 12 reaches the handler as
                    // argument 12, and `allowPowerChange(12)` acknowledges it.
                    const auto id = static_cast<std::intptr_t>(event->value("id", std::int64_t{0}));
                    if (handler) {
                        handler(kIOMessageSystemWillSleep, id);
                    } else {
                        // With the owner gone, the thread answers itself, since the machine would
                        // otherwise wait for this subscriber.
                        acknowledge(*subscription, id);
                    }
                } else if (name == "didWake" && handler) {
                    handler(kIOMessageSystemHasPoweredOn, 0);
                }
            }
        }).detach();
    }

    ~SimulatedMacPower() override {
        std::lock_guard lock(subscription_->mutex);
        // The thread is neither stopped nor joined here; it goes on reading and acknowledging
        // without a handler.
        subscription_->handler = nullptr;
    }

    void allowPowerChange(std::intptr_t argument) override { acknowledge(*subscription_, argument); }

    static void acknowledge(Subscription& subscription, std::intptr_t id) {
        std::lock_guard lock(subscription.mutex);
        subscription.channel->send(machine::jsonFrame({{"op", "ack"}, {"id", static_cast<std::int64_t>(id)}}));
    }

private:
    std::shared_ptr<Subscription> subscription_;
};

} // namespace

std::unique_ptr<SystemPower> SystemPower::simulatedMac(const std::shared_ptr<machine::Link>& link, Handler handler) {
    if (!link) return nullptr;
    auto subscription = std::make_shared<Subscription>();
    subscription->channel = link->connect();
    if (!subscription->channel) return nullptr;
    // The reply is read before the thread exists, so the two never compete for frames on the
    // channel.
    std::optional<machine::Frame> reply =
        machine::exchange(*subscription->channel, machine::jsonFrame({{"op", "subscribe"}}));
    std::optional<json::Json> body = reply ? machine::decodeJson(*reply) : std::nullopt;
    if (!body || !body->value("ok", false)) return nullptr;
    subscription->handler = std::move(handler);
    return std::make_unique<SimulatedMacPower>(std::move(subscription));
}

std::unique_ptr<SystemPower> SystemPower::registerForSystemPower(Handler handler) {
    // The handler is passed as a copy, because logind still needs it if the simulated Mac cannot
    // be subscribed to.
    if (auto power = simulatedMac(machine::currentLink(), handler)) return power;
    return logind(std::move(handler));
}

} // namespace ostrel::power
