/*
 * Turns Unix signals into tasks on a dispatch queue. Constructing a source blocks its signal, and
 * resume registers the shared state with a process-wide hub. The hub's thread reads signals from a
 * signalfd and posts a task to the queue of every registered source that matches. That task checks
 * the state again before it runs the handler, so a cancel that gets there first wins.
 */
#include "Platform/Dispatch/QueueCore.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ostrel::dispatch {

struct SignalSource::State {
    int signal = 0;
    // Weak, so a source does not keep its queue alive; deliver skips a source whose queue is gone.
    std::weak_ptr<QueueCore> core;
    std::mutex mutex; // guards the two fields below
    Task handler;
    bool cancelled = false;
    // Makes a second resume do nothing, and tells cancel whether the hub must be asked to drop the
    // state.
    bool resumed = false;
};

namespace {

// One thread reads every signal that a source waits for, from a signalfd, and queues the handlers.
class SignalHub {
public:
    static SignalHub& shared() {
        static SignalHub* hub = new SignalHub(); // lives for the process: signals may come during exit
        return *hub;
    }

    void add(const std::shared_ptr<SignalSource::State>& source) {
        std::lock_guard lock(mutex_);
        sources_.push_back(source);
        // The mask only grows: remove leaves the bit set, and a signal that no source matches any
        // more is read and dropped.
        if (sigismember(&mask_, source->signal) != 1) {
            sigaddset(&mask_, source->signal);
            ::signalfd(signalFd_, &mask_, SFD_CLOEXEC | SFD_NONBLOCK);
        }
    }

    void remove(const SignalSource::State* source) {
        std::lock_guard lock(mutex_);
        std::erase_if(sources_, [&](const auto& entry) { return entry.get() == source; });
    }

private:
    SignalHub() {
        sigemptyset(&mask_);
        signalFd_ = ::signalfd(-1, &mask_, SFD_CLOEXEC | SFD_NONBLOCK);
        // A new thread inherits its creator's signal mask, so everything is blocked around the
        // start and the caller's own mask is put back afterwards.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        thread_ = std::thread([this] { loop(); });
        thread_.detach();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void loop() {
        ::pthread_setname_np(::pthread_self(), "signals");
        for (;;) {
            pollfd fd{signalFd_, POLLIN, 0};
            if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
            signalfd_siginfo info{};
            // The descriptor is non-blocking, so this drains what is pending and then fails, which
            // leads back to poll.
            while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                deliver(static_cast<int>(info.ssi_signo));
        }
    }

    void deliver(int signal) {
        std::lock_guard lock(mutex_);
        for (const auto& source : sources_) {
            if (source->signal != signal) continue;
            auto core = source->core.lock();
            if (!core) continue;
            core->post([weak = std::weak_ptr<SignalSource::State>(source)] {
                auto state = weak.lock();
                if (!state) return;
                Task handler;
                {
                    std::lock_guard stateLock(state->mutex);
                    if (state->cancelled) return;
                    // Copied so that it runs without the lock: a handler may cancel its own
                    // source, which takes this mutex.
                    handler = state->handler;
                }
                handler();
            });
        }
    }

    std::mutex mutex_; // guards the mask and the list of resumed sources
    sigset_t mask_{};
    std::vector<std::shared_ptr<SignalSource::State>> sources_;
    int signalFd_ = -1;
    std::thread thread_;
};

} // namespace

SignalSource::SignalSource(int signal, Queue& queue, Task handler) : state_(std::make_shared<State>()) {
    state_->signal = signal;
    state_->core = queue.core_;
    state_->handler = std::move(handler);
    // signalfd can read a signal only while it stays pending. The block covers the calling thread
    // and threads it starts later, so create sources before starting other threads.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An ignored signal is discarded before anyone can read it; blocked, the default action never runs.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) std::signal(signal, SIG_DFL);
}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::resume() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled || state_->resumed) return;
        state_->resumed = true;
    }
    SignalHub::shared().add(state_);
}

void SignalSource::cancel() {
    // Declared outside the locked block, so the handler's captures are destroyed after the mutex
    // is released.
    Task released;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        released = std::move(state_->handler);
        if (!state_->resumed) return;
    }
    SignalHub::shared().remove(state_.get());
}

} // namespace ostrel::dispatch
