#pragma once

// A private socket folder and a way to wait for events from other threads, for the XPC tests.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "Tests/Support/Eventually.hpp"

namespace ostrel::xpc::testing {

// A fresh folder of mode 0700 owned by the running user, removed afterwards.
struct SocketFolder {
    std::filesystem::path path;
    SocketFolder() {
        char name[] = "/tmp/ostrel-xpc-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~SocketFolder() { std::filesystem::remove_all(path); }
};

// Values handed over from other threads.
template <typename T>
class Inbox {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    // The next value, or nothing when none came within the limit.
    std::optional<T> take(std::chrono::milliseconds limit = ostrel::testing::settleLimit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, ostrel::testing::scaled(limit), [&] { return taken_ < values_.size(); }))
            return std::nullopt;
        return values_[taken_++];
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
    std::size_t taken_ = 0;
};

} // namespace ostrel::xpc::testing
