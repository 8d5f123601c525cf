#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

// Remembers the fans' identities and bounds once and lets a cooling write through only while a fresh
// read shows the very same fans. A plain value; its closures run synchronously on the caller's thread.
class UpdateFanWriteFence {
public:
    static constexpr const char* unavailable = "Fan write capability is unavailable.";
    static constexpr const char* boundsChanged = "Fan identities or control bounds changed before a cooling write.";

    // 1 to 8 valid fans with ids 0…n−1 in any order; modes play no part. Throws UpdateFailure.
    explicit UpdateFanWriteFence(const std::vector<ControlledFan>& fans);

    // Sorted by id.
    const std::vector<ControlledFan>& baseline() const { return baseline_; }

    // Calls `read`, and `write` only when the fresh fans match the baseline in id, minimum, maximum
    // and control minimum (speeds, targets and modes may differ). Returns what `write` returns.
    template <typename Write>
    auto perform(const std::function<std::vector<ControlledFan>()>& read, Write&& write) const {
        requireBaseline(read());
        return std::forward<Write>(write)();
    }

private:
    void requireBaseline(const std::vector<ControlledFan>& fresh) const;

    std::vector<ControlledFan> baseline_;
};

} // namespace ostrel
