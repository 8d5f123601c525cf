#pragma once

// Window-level state the settings views share: the content size the window follows, which rule list
// the fan panel edits, and the action behind the appearance panel's "Show Menu". Kept by the
// coordinator for the whole process, so it survives closing and reopening the window. Observers are
// told after each change of a published field.
//
// Main thread only.

#include "Kaltro/Model/ChangeObservers.hpp"

#include <QSize>

#include <functional>

namespace ostrel {

class SettingsWindowLayout {
public:
    static constexpr QSize largestContentSize{900, 708};

    SettingsWindowLayout() = default;
    SettingsWindowLayout(const SettingsWindowLayout&) = delete;
    SettingsWindowLayout& operator=(const SettingsWindowLayout&) = delete;

    QSize contentSize() const { return contentSize_; }
    void setContentSize(QSize size) { observers_.publish(contentSize_, size); }
    bool batteryRules() const { return batteryRules_; }
    void setBatteryRules(bool battery) { observers_.publish(batteryRules_, battery); }

    // Not published.
    std::function<void()> showMenuPreview;

    // Returns a token for removeObserver.
    int observe(std::function<void()> willChange) { return observers_.add(std::move(willChange)); }
    void removeObserver(int token) { observers_.remove(token); }

private:
    QSize contentSize_ = largestContentSize;
    bool batteryRules_ = false;
    ChangeObservers observers_;
};

} // namespace ostrel
