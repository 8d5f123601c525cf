#pragma once

// A main queue run by hand: deferred interface work waits here until the test advances the clock,
// so delays of seconds cost no waiting. Installed for the life of the object. Main thread.

#include "Kaltro/Core/MainThread.hpp"

#include <QApplication>

#include <algorithm>
#include <map>
#include <utility>

namespace ostrel::testing {

class ManualMainQueue {
public:
    ManualMainQueue() {
        ui::setMainScheduler([this](double seconds, ui::MainTask task) {
            tasks_.emplace(now_ + std::max(seconds, 0.0), std::move(task));
        });
    }
    ~ManualMainQueue() { ui::setMainScheduler({}); }
    ManualMainQueue(const ManualMainQueue&) = delete;
    ManualMainQueue& operator=(const ManualMainQueue&) = delete;

    double now() const { return now_; }
    std::size_t pending() const { return tasks_.size(); }

    // Runs, in order, every task due within `seconds` from now (tasks those tasks queue included),
    // letting Qt deliver the events they cause.
    void advance(double seconds) {
        const double until = now_ + seconds;
        while (!tasks_.empty() && tasks_.begin()->first <= until) {
            auto first = tasks_.begin();
            now_ = std::max(now_, first->first);
            ui::MainTask task = std::move(first->second);
            tasks_.erase(first);
            task();
            QApplication::processEvents();
        }
        now_ = until;
    }
    // The next turn: what is due now.
    void turn() { advance(0); }

private:
    double now_ = 0;
    std::multimap<double, ui::MainTask> tasks_; // equal times keep their order
};

// Lets Qt deliver what is pending, and what that causes.
inline void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

} // namespace ostrel::testing
