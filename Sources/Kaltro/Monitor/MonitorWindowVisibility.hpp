#pragma once

// Whether the monitor window is really on screen: watched, visible, not minimized, and the
// application not hidden. Being covered by other windows does not count. Every event of the window
// or the application only schedules an evaluation, at most one per turn of the main queue, and only
// a changed answer is published.
//
// The views of one store that show their content share one count: the store's detailed sampling
// is switched on when it goes from 0 to 1 and off when it returns to 0, so closing a second window
// does not stop sampling for the one still shown.
//
// Main thread only. Queued evaluations hold the object weakly.

#include <functional>
#include <map>
#include <memory>

namespace ostrel {

class MonitorStore;

// A window as the visibility sees it. `observe` registers for the window's and the application's
// events, each calling `changed`; dropping its result unregisters them.
struct MonitorWindowProbe {
    const void* identity = nullptr; // none: no window
    std::function<bool()> isVisible;
    std::function<bool()> isMinimized;
    std::function<std::shared_ptr<void>(std::function<void()> changed)> observe;
};

class MonitorWindowVisibility {
public:
    explicit MonitorWindowVisibility(std::function<bool()> applicationHidden);
    ~MonitorWindowVisibility();
    MonitorWindowVisibility(const MonitorWindowVisibility&) = delete;
    MonitorWindowVisibility& operator=(const MonitorWindowVisibility&) = delete;

    // Watches `window` (identity none: stops watching) and schedules an evaluation; the window
    // already watched changes nothing.
    void attach(MonitorWindowProbe window);
    void scheduleRefresh();

    bool rendersContent() const { return rendersContent_; }
    const void* window() const { return window_.identity; }
    // Told after `rendersContent` changed. Returns a token for removeObserver.
    int observe(std::function<void(bool)> changed);
    void removeObserver(int token);

    // For tests: evaluations run so far.
    int evaluations() const { return evaluations_; }

private:
    void evaluate();

    std::function<bool()> applicationHidden_;
    MonitorWindowProbe window_;
    std::shared_ptr<void> registration_;
    bool rendersContent_ = false;
    bool refreshPending_ = false;
    int evaluations_ = 0;
    std::map<int, std::function<void(bool)>> observers_;
    int nextToken_ = 1;
    std::shared_ptr<MonitorWindowVisibility*> self_ = std::make_shared<MonitorWindowVisibility*>(this);
};

// A count of views showing content: `switchTo(true)` on 0 → 1 and `switchTo(false)` on → 0; an end
// without a beginning changes nothing.
class RenderingCount {
public:
    explicit RenderingCount(std::function<void(bool)> switchTo) : switchTo_(std::move(switchTo)) {}
    void began();
    void ended();
    int count() const { return count_; }

private:
    std::function<void(bool)> switchTo_;
    int count_ = 0;
};

// The count of views showing content, one per store, switching the store's detailed sampling.
class MonitorRenderingViews {
public:
    // A view began or stopped showing its content. Calls setMonitorVisible on 0 → 1 and on → 0.
    static void began(MonitorStore& store);
    static void ended(MonitorStore& store);
    static int count(const MonitorStore& store);
};

} // namespace ostrel
