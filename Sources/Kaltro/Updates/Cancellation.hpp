#pragma once

// Cancellation of one piece of asynchronous work (a feed check, a download): the owner cancels, the
// work polls `isCancelled` or registers a handler that runs once on cancel. All members may be
// called from any thread; one mutex guards the flag and the handlers, which run outside it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ostrel {

// Thrown when work notices its own cancellation (not a transfer error).
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

class Cancellation {
public:
    // Sets the flag and runs every registered handler once, on the calling thread.
    void cancel();
    bool isCancelled() const;
    // Runs `handler` on cancel, or at once when already cancelled. Returns a token for `remove`.
    int onCancel(std::function<void()> handler);
    void remove(int token);

private:
    mutable std::mutex mutex_; // guards the fields below
    bool cancelled_ = false;
    std::map<int, std::function<void()>> handlers_;
    int nextToken_ = 1;
};

using CancellationHandle = std::shared_ptr<Cancellation>;

} // namespace ostrel
