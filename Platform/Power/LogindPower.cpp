/*
 * Turns logind's sleep signal into the messages a `Handler` expects. `logind` opens the system
 * bus, subscribes to PrepareForSleep and takes the inhibitor before a detached thread starts to
 * process the bus. Before sleep the handler is called, and `allowPowerChange` closes the
 * inhibitor; after wake it is taken again. The thread and the owner share the state, which lives
 * until both have let go.
 */
#include <fcntl.h>
#include <pthread.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Platform/Power/Power.hpp"

namespace ostrel::power {
namespace {

// logind holds a sleep back for as long as a "delay" inhibitor is open (up to its InhibitDelayMaxSec):
// the descriptor is the answer to will-sleep, closed when the change is allowed and taken again after
// wake.
struct LogindState {
    sd_bus* bus = nullptr;
    std::mutex mutex; // guards `inhibitor` and `handler`
    int inhibitor = -1;
    Handler handler;
    std::atomic<bool> stopped{false};

    ~LogindState() {
        if (inhibitor >= 0) ::close(inhibitor);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    void takeInhibitor() {
        sd_bus_message* reply = nullptr;
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        int result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
                                        "Ostrel", "Hand the fans back to macOS", "delay");
        int fd = -1;
        if (result >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0) {
            // Locked only after the bus call, so a slow answer does not hold up
            // `releaseInhibitor`.
            std::lock_guard lock(mutex);
            if (inhibitor >= 0) ::close(inhibitor);
            // The reply closes its own descriptor when released, so a copy is kept, close-on-exec
            // and numbered 3 or higher.
            inhibitor = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }

    void releaseInhibitor() {
        std::lock_guard lock(mutex);
        if (inhibitor >= 0) ::close(inhibitor);
        inhibitor = -1;
    }
};

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* state = static_cast<LogindState*>(userdata);
    // sd-bus reads a D-Bus boolean into an int: 1 before sleep, 0 after wake.
    int going = 0;
    if (sd_bus_message_read(message, "b", &going) < 0) return 0;
    Handler handler;
    {
        // The handler is copied and then called without the lock, because it may call
        // `allowPowerChange` at once, which takes the same mutex.
        std::lock_guard lock(state->mutex);
        handler = state->handler;
    }
    if (going) {
        if (handler) {
            handler(kIOMessageSystemWillSleep, 0);
        } else {
            // With no listener left to allow the change, the sleep is let go at once.
            state->releaseInhibitor();
        }
    } else {
        state->takeInhibitor();
        if (handler) handler(kIOMessageSystemHasPoweredOn, 0);
    }
    return 0;
}

class LogindPower final : public SystemPower {
public:
    explicit LogindPower(std::shared_ptr<LogindState> state) : state_(std::move(state)) {
        std::thread([state = state_] {
            ::pthread_setname_np(::pthread_self(), "Ostrel.Power");
            while (!state->stopped) {
                int result = sd_bus_process(state->bus, nullptr);
                if (result < 0) break;
                // Nothing was left to process. The wait lasts 0.5 s at most, so `stopped` is
                // looked at again even on a quiet bus.
                if (result == 0) sd_bus_wait(state->bus, 500'000);
            }
        }).detach();
    }
    ~LogindPower() override {
        std::lock_guard lock(state_->mutex);
        state_->handler = nullptr;
        state_->stopped = true;
    }
    void allowPowerChange(std::intptr_t) override { state_->releaseInhibitor(); }

private:
    std::shared_ptr<LogindState> state_;
};

} // namespace

std::unique_ptr<SystemPower> SystemPower::logind(Handler handler) {
    auto state = std::make_shared<LogindState>();
    if (sd_bus_open_system(&state->bus) < 0) return nullptr;
    // The raw pointer stays valid for the callback because the state owns the bus, and a match
    // without a slot lasts as long as the bus.
    if (sd_bus_match_signal(state->bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, state.get()) < 0)
        return nullptr;
    state->takeInhibitor();
    if (state->inhibitor < 0) return nullptr;
    // Needs no lock yet: the thread that reads it starts in the constructor below.
    state->handler = std::move(handler);
    return std::make_unique<LogindPower>(std::move(state));
}

} // namespace ostrel::power
