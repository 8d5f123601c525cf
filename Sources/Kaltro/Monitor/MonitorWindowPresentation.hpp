#pragma once

// The presentation state of one monitor window: the selected sidebar category and three flags.
// Owned by the window's root view; observers are told after each change.
//
// Main thread only.

#include "Kaltro/Model/RawValue.hpp"

#include <functional>
#include <map>

namespace ostrel {

enum class MonitorCategory { all, cpu, gpu, battery, storage, logic, palm, power, thunderbolt, wireless };

template <>
struct RawValues<MonitorCategory> {
    static constexpr std::array<std::pair<MonitorCategory, std::string_view>, 10> table{{
        {MonitorCategory::all, "All"},
        {MonitorCategory::cpu, "CPU"},
        {MonitorCategory::gpu, "GPU"},
        {MonitorCategory::battery, "Battery"},
        {MonitorCategory::storage, "Hard Drive"},
        {MonitorCategory::logic, "Logic Board"},
        {MonitorCategory::palm, "Palm Rest"},
        {MonitorCategory::power, "Power Supply"},
        {MonitorCategory::thunderbolt, "Thunderbolt"},
        {MonitorCategory::wireless, "Wireless"},
    }};
};

class MonitorWindowPresentation {
public:
    MonitorWindowPresentation() = default;
    MonitorWindowPresentation(const MonitorWindowPresentation&) = delete;
    MonitorWindowPresentation& operator=(const MonitorWindowPresentation&) = delete;

    MonitorCategory category() const { return category_; }
    bool showHistory() const { return showHistory_; }
    bool showSearch() const { return showSearch_; }
    bool showBatteryDiagnostics() const { return showBatteryDiagnostics_; }

    void setCategory(MonitorCategory value) { assign(category_, value); }
    void setShowHistory(bool value) { assign(showHistory_, value); }
    void setShowSearch(bool value) { assign(showSearch_, value); }
    void setShowBatteryDiagnostics(bool value) { assign(showBatteryDiagnostics_, value); }

    // Returns a token for removeObserver.
    int observe(std::function<void()> observer) {
        observers_.emplace(nextToken_, std::move(observer));
        return nextToken_++;
    }
    void removeObserver(int token) { observers_.erase(token); }

private:
    template <typename T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = value;
        const auto observers = observers_; // an observer may remove itself
        for (const auto& [token, observer] : observers) observer();
    }

    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;

    MonitorCategory category_ = MonitorCategory::all;
    bool showHistory_ = false;
    bool showSearch_ = false;
    bool showBatteryDiagnostics_ = false;
};

} // namespace ostrel
