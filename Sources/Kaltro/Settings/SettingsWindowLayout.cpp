/*
 * Setters return early when the value is unchanged, so a callback that writes the same value back
 * cannot loop. The new value is stored before observers run, so one that reads the layout sees the
 * new state.
 */
#include "Kaltro/Settings/SettingsWindowLayout.hpp"

#include <utility>

namespace ostrel {

void SettingsWindowLayout::setContentSize(QSize size) {
    if (size == contentSize_) return;
    contentSize_ = size;
    notify();
}

void SettingsWindowLayout::setBatteryRules(bool battery) {
    if (battery == batteryRules_) return;
    batteryRules_ = battery;
    notify();
}

int SettingsWindowLayout::observe(std::function<void()> changed) {
    observers_.emplace(nextToken_, std::move(changed));
    return nextToken_++;
}

void SettingsWindowLayout::removeObserver(int token) { observers_.erase(token); }

void SettingsWindowLayout::notify() {
    const auto observers = observers_; // an observer may remove itself
    for (const auto& [token, observer] : observers) observer();
}

} // namespace ostrel
