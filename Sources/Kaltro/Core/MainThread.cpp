/*
 * Hands deferred tasks to the installed scheduler if there is one, otherwise to the main dispatch
 * queue.
 */
#include "Kaltro/Core/MainThread.hpp"

#include "Platform/Dispatch/Dispatch.hpp"

#include <chrono>
#include <utility>

namespace ostrel::ui {
namespace {

MainScheduler& installed() {
    // Made on first use, so it does not depend on the initialisation order of other statics.
    static MainScheduler scheduler;
    return scheduler;
}

} // namespace

void mainAsyncAfter(double seconds, MainTask task) {
    if (const MainScheduler& scheduler = installed()) {
        scheduler(seconds, std::move(task));
        return;
    }
    auto& queue = dispatch::Queue::main();
    // A negative delay counts as none: -1 is queued just like 0.
    if (seconds <= 0) {
        queue.async(std::move(task));
    } else {
        queue.asyncAfter(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)),
                         std::move(task));
    }
}

void mainAsync(MainTask task) { mainAsyncAfter(0, std::move(task)); }

void setMainScheduler(MainScheduler scheduler) { installed() = std::move(scheduler); }

} // namespace ostrel::ui
