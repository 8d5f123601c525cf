#pragma once

// The observers of an observable object, told before one of its published values changes.
// Confined to the main thread (checked in development builds); observers must not change the owner
// from inside the notice.

#include "Kaltro/Model/MainThreadRule.hpp"

#include <functional>
#include <map>
#include <utility>

namespace ostrel {

class ChangeObservers {
public:
    // Returns a token for remove.
    int add(std::function<void()> willChange) {
        requireMainThread();
        observers_.emplace(nextToken_, std::move(willChange));
        return nextToken_++;
    }
    void remove(int token) {
        requireMainThread();
        observers_.erase(token);
    }

    // Tells the observers and sets `field`, unless it already holds `value`.
    template <typename T>
    void publish(T& field, T value, CallSite caller = {__builtin_FUNCTION(), __builtin_FILE(), __builtin_LINE()}) {
        requireMainThread(caller);
        if (field == value) return;
        for (const auto& [token, observer] : observers_) observer();
        field = std::move(value);
    }

private:
    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;
};

} // namespace ostrel
