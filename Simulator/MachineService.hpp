#pragma once

// The simulated Mac as a service for many connections at once: decodes each request frame,
// answers from the machine, enforces root for writes and control requests, and carries the
// sleep and wake events to subscribed connections (will-sleep waits for every subscriber's
// acknowledgement or a timeout).
//
// Threads: any number of session threads call handle(); mutex_ guards the machine, the
// subscriber table and the pending will-sleep. Event sinks are called without mutex_ held.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "Platform/SMC/MachineLink.hpp"
#include "Simulator/SimulatedMac.hpp"

namespace ostrel::sim {

class MachineService;

// One connection's identity and where its events go.
class Session {
public:
    Session(std::uint32_t uid, std::int32_t pid, std::function<bool(const machine::Frame&)> eventSink)
        : uid_(uid), pid_(pid), eventSink_(std::move(eventSink)) {}

    std::uint32_t uid() const { return uid_; }
    std::int32_t pid() const { return pid_; }

private:
    friend class MachineService;
    std::uint32_t uid_;
    std::int32_t pid_;
    std::function<bool(const machine::Frame&)> eventSink_;
    std::uint64_t id_ = 0;
};

class MachineService {
public:
    // realTime: the machine advances with the monotonic clock before each request (the running
    // program). Otherwise only advance() moves it (tests).
    MachineService(MachineProfile profile, bool realTime);

    std::shared_ptr<Session> open(std::uint32_t uid, std::int32_t pid,
                                  std::function<bool(const machine::Frame&)> eventSink);
    void close(const std::shared_ptr<Session>& session);

    // The reply to one request, or nullopt when none is due (an acknowledgement).
    std::optional<machine::Frame> handle(Session& session, const machine::Frame& request);

    // Tests: move the machine's clock and look at it under the lock.
    void advance(double seconds);
    template <typename F>
    auto withMachine(F&& f) {
        std::lock_guard lock(mutex_);
        return f(machine_);
    }

private:
    json::Json handleJson(Session& session, const json::Json& request);
    json::Json control(const std::string& op, const json::Json& request);
    json::Json willSleep(double timeoutSeconds);
    void broadcast(const json::Json& event);
    void catchUp();

    std::mutex mutex_;
    std::condition_variable acknowledged_;
    SimulatedMac machine_;
    bool realTime_;
    std::chrono::steady_clock::time_point lastAdvance_;
    std::uint64_t nextSession_ = 1;
    std::map<std::uint64_t, Session*> subscribers_; // not owned: removed in close()
    std::uint64_t nextSleepId_ = 1;
    std::optional<std::uint64_t> pendingSleep_;
    std::set<std::uint64_t> awaiting_; // subscribers that have not answered the pending will-sleep
    std::uint64_t nextAssertion_ = 1;
    std::map<std::uint64_t, std::uint64_t> assertions_; // idle-sleep assertion id -> session holding it
};

} // namespace ostrel::sim
