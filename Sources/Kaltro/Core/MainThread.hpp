#pragma once

// Deferred work of the interface: "on the next turn of the main queue" and "N seconds from now on
// the main queue". Everything goes through the process's main dispatch queue, which the application
// binds to Qt's event loop; tests swap in a queue they run by hand so that delays need no waiting.
//
// Main thread only.

#include <functional>

namespace ostrel::ui {

using MainTask = std::function<void()>;
// Runs `task` on the main queue `seconds` from now (0: on the next turn).
using MainScheduler = std::function<void(double seconds, MainTask task)>;

void mainAsync(MainTask task);
void mainAsyncAfter(double seconds, MainTask task);

// Replaces the scheduler; an empty one restores the main dispatch queue. For tests.
void setMainScheduler(MainScheduler scheduler);

} // namespace ostrel::ui
