#pragma once

// The presentation state of one monitor window: the selected sidebar category and three flags.
// Owned by the window's root view; observers are told before each change.
//
// Main thread only.

#include "Kaltro/Model/ChangeObservers.hpp"
#include "Kaltro/Monitor/MonitorCategory.hpp"

#include <functional>

namespace ostrel {

class MonitorWindowPresentation {
public:
    MonitorWindowPresentation() = default;
    MonitorWindowPresentation(const MonitorWindowPresentation&) = delete;
    MonitorWindowPresentation& operator=(const MonitorWindowPresentation&) = delete;

    MonitorCategory category() const { return category_; }
    bool showHistory() const { return showHistory_; }
    bool showSearch() const { return showSearch_; }
    bool showBatteryDiagnostics() const { return showBatteryDiagnostics_; }

    void setCategory(MonitorCategory value) { observers_.publish(category_, value); }
    void setShowHistory(bool value) { observers_.publish(showHistory_, value); }
    void setShowSearch(bool value) { observers_.publish(showSearch_, value); }
    void setShowBatteryDiagnostics(bool value) { observers_.publish(showBatteryDiagnostics_, value); }

    // Returns a token for removeObserver.
    int observe(std::function<void()> willChange) { return observers_.add(std::move(willChange)); }
    void removeObserver(int token) { observers_.remove(token); }

private:
    ChangeObservers observers_;

    MonitorCategory category_ = MonitorCategory::all;
    bool showHistory_ = false;
    bool showSearch_ = false;
    bool showBatteryDiagnostics_ = false;
};

} // namespace ostrel
