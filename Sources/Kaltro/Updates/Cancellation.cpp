/*
 * Runs each handler at most once by moving the handlers out under the lock before calling them.
 */
#include "Kaltro/Updates/Cancellation.hpp"

#include <vector>

namespace ostrel {

void Cancellation::cancel() {
    std::map<int, std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handlers.swap(handlers_);
    }
    // The lock is released by now, so a handler can call `remove` or `isCancelled` without
    // deadlock.
    for (auto& [token, handler] : handlers) handler();
}

bool Cancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

int Cancellation::onCancel(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            int token = nextToken_++;
            handlers_.emplace(token, std::move(handler));
            return token;
        }
    }
    handler();
    // Tokens start at 1, so passing 0 to `remove` erases nothing.
    return 0;
}

void Cancellation::remove(int token) {
    std::lock_guard lock(mutex_);
    handlers_.erase(token);
}

} // namespace ostrel
