/*
 * Runs the real fan-control service against a link that records each request together with its
 * reply callback, so a test decides when, and with what, the daemon answers. A test sets the
 * fixture's fields, builds the service with make() or readyService(), and then uses answer() to
 * complete a request and run the main queue. Nothing runs by itself: queued work waits for
 * drain(), and timer ticks wait for the test to call pollTick. Some fields are copied while the
 * service or its legacy transport is being made and must be set before that, while others are read
 * afresh at each call.
 */
#pragma once

// A fan-control client over a fake daemon, a manual clock and a main queue run by hand.

#include "Kaltro/FanControl/FanControlService.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Log/Log.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::testing {

// Keeps every request with its reply, for the test to answer.
class FakeDaemon : public FanHelperLink {
public:
    // An empty reply marks a request that answer() has already completed; the entry itself stays,
    // so counts and order cover the whole test.
    struct Call {
        std::string method;
        std::vector<std::uint8_t> body;
        Reply reply;
    };

    void status(Reply reply) override { calls.push_back({"status", {}, std::move(reply)}); }
    // A refused request is not recorded and its reply is not called. The limit itself still
    // passes: with 16384, a body of 16385 bytes is the first to be refused. Without an onError
    // callback the request is recorded whatever its size.
    void apply(std::vector<std::uint8_t> request, Reply reply) override {
        // The older line's transport refuses a request it cannot carry before sending, as a failure.
        if (payloadLimit && request.size() > *payloadLimit && onError) return onError("Invalid legacy helper request");
        calls.push_back({"apply", std::move(request), std::move(reply)});
    }
    void release(Reply reply) override {
        calls.push_back({"release", {}, std::move(reply)});
        // The immediate answer does not empty the stored reply, so answer("release") would still
        // find this call and run it a second time.
        if (answerRelease) calls.back().reply({});
        // Independent of the flag above: with both set, the reply comes first and the error after
        // it.
        if (failRelease && onError) onError("connection refused");
    }
    void restoreSystem(Reply reply) override { calls.push_back({"restore", {}, std::move(reply)}); }
    void invalidate() override { invalidated = true; }

    std::size_t count(const std::string& method) const {
        std::size_t n = 0;
        for (const Call& call : calls) n += call.method == method;
        return n;
    }
    // The policies of every apply request, in order.
    std::vector<FanPolicy> applied() const {
        std::vector<FanPolicy> policies;
        for (const Call& call : calls)
            if (call.method == "apply")
                policies.push_back(FanPolicyRequest::decode(std::span<const std::uint8_t>(call.body)));
        return policies;
    }
    // Searches from the newest call backwards and throws when there is none, so a test stops with
    // the method's name instead of using a bad reference.
    Call& last(const std::string& method) {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->method == method) return *it;
        throw std::logic_error("no " + method + " call");
    }

    // A deque keeps references to its elements valid when calls are added at the end. A reply
    // running from here may cause another request, and what last() returned stays usable.
    std::deque<Call> calls;
    bool answerRelease = false;
    bool failRelease = false;
    bool invalidated = false;
    std::optional<std::size_t> payloadLimit;
    std::function<void(std::string)> onError;
};

inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A ready daemon's status with the given policy (none: a daemon that reports none).
inline FanHelperStatus daemonStatus(std::optional<FanPolicy> policy = FanPolicy::system, bool supported = true) {
    FanHelperStatus status(supported, false, false, "macOS controls the fans", {});
    status.engine = 3;
    status.policy = std::move(policy);
    return status;
}

inline FanRule rule(double above, int percentage = 60) {
    FanRule r;
    r.aboveCelsius = above;
    r.percentage = percentage;
    return r;
}

struct FanControlFixture : ::testing::Test {
    FanControlFixture() {
        // The wake-up callback does nothing, so work put on the main queue waits until drain()
        // runs it.
        dispatch::Queue::bindMain([](dispatch::TimePoint) {});
        previousSink = log::setSink([this](const log::Record& record) {
            // Keeps just the messages logged without a subsystem; the others are dropped while the
            // fixture is alive.
            if (record.subsystem.empty()) systemLog.push_back(record.message);
        });
    }
    ~FanControlFixture() override {
        // The service goes first, while the fixture it calls into still exists, and the drain then
        // runs what it left queued. Only after that are the sink, which captures this fixture, and
        // the queue's binding taken away.
        service.reset();
        drain();
        log::setSink(previousSink);
        dispatch::Queue::bindMain({});
    }

    FanControlEnvironment environment() {
        FanControlEnvironment env;
        env.clock = &clock;
        // Copied here, so a test must set it before make(). The power source and registration
        // below are read through the fixture at each call and can change while the service runs.
        env.modernLine = modernLine;
        env.providingPowerSourceType = [this] { return powerSource; };
        env.registrationStatus = [this] { return registration; };
        env.registrationDescription = [this] { return "registration " + std::to_string(registration); };
        env.installRegistration = [] {};
        env.openSystemSettingsLoginItems = [] {};
        env.makeConnection = [](std::function<void()>) -> std::unique_ptr<FanHelperConnection> { return nullptr; };
        env.makeLegacyTransport = [this](std::function<void(std::string)> onError) {
            ++legacyMade;
            legacy = std::make_shared<FakeDaemon>();
            legacy->onError = std::move(onError);
            // These flags are copied when the transport is made, so changing the fixture's fields
            // later has no effect on a transport that exists already.
            legacy->answerRelease = legacyAnswersRelease;
            legacy->failRelease = legacyFailsRelease;
            legacy->payloadLimit = 16384;
            return legacy;
        };
        env.makeTimer = [this](double interval, std::function<void()> tick) -> std::shared_ptr<void> {
            // No timer is started: the interval is noted for the test and the latest tick is kept
            // for it to call. The handle returned is a dummy, so letting go of it stops nothing.
            timers.push_back(interval);
            pollTick = std::move(tick);
            return std::make_shared<int>(0);
        };
        return env;
    }

    // The service over the fake daemon (the unit-test seam), or with none over the line's own link.
    FanControlService& make(bool withTransport = true) {
        // Without a transport the service gets null and has to obtain its link from the
        // environment's factories. On a second call the new service is built before the one it
        // replaces is destroyed.
        service = std::make_unique<FanControlService>(withTransport ? daemon : nullptr, environment());
        return *service;
    }

    static void drain() { dispatch::Queue::drainMain(); }

    // Answers the oldest unanswered request of `method` (to the seam's daemon unless another fake is
    // given) and runs the main queue.
    void answer(const std::string& method, const std::vector<std::uint8_t>& data, FakeDaemon* fake = nullptr) {
        for (auto& call : (fake ? fake : daemon.get())->calls)
            if (call.method == method && call.reply) {
                // Emptying the stored reply first marks the request as answered and keeps the
                // callable alive while it runs.
                auto reply = std::exchange(call.reply, nullptr);
                reply(data);
                drain();
                // Returning at once is necessary: the reply or the drain may have added calls, and
                // that invalidates the loop's iterators.
                return;
            }
        FAIL() << "no unanswered " << method;
    }
    void answer(const std::string& method, const FanHelperStatus& status, FakeDaemon* fake = nullptr) {
        answer(method, bytes(status.encode()), fake);
    }

    // Started and ready, with the daemon running `policy`.
    FanControlService& readyService(std::optional<FanPolicy> policy = FanPolicy::system) {
        // Relies on start() sending a status request, which the next line answers; if none was
        // sent, answer() reports a failure.
        make().start();
        answer("status", daemonStatus(std::move(policy)));
        return *service;
    }

    // Hands over settings with an empty telemetry snapshot, for tests in which the readings play
    // no part.
    void settle(const OstrelSettings& settings) { service->accept(TelemetrySnapshot{}, settings, true); }

    ManualClock clock;
    bool modernLine = true;
    std::optional<std::string> powerSource = std::string("AC Power");
    int registration = 1;
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakeDaemon> legacy;
    int legacyMade = 0;
    bool legacyAnswersRelease = true;
    bool legacyFailsRelease = false;
    std::vector<double> timers;
    std::function<void()> pollTick;
    std::vector<std::string> systemLog;
    log::Sink previousSink;
    std::unique_ptr<FanControlService> service;
};

} // namespace ostrel::testing
