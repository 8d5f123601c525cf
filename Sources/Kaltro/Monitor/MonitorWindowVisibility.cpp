/*
 * Turns window and application events into one on-screen answer, and keeps a per-store tally of
 * the views that draw. An event leads through scheduleRefresh to a queued evaluate, which asks the
 * probe afresh and passes a changed answer to the observers. The tally is separate: callers pair
 * began and ended themselves, RenderingCount finds the edges, and a function-local map keyed by
 * store address holds the counts.
 */
#include "Kaltro/Monitor/MonitorWindowVisibility.hpp"

#include "Kaltro/Core/MainThread.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"

namespace ostrel {

MonitorWindowVisibility::MonitorWindowVisibility(std::function<bool()> applicationHidden)
    : applicationHidden_(std::move(applicationHidden)) {}

// Empties the shared cell, so a callback that still holds it locked during destruction finds null
// instead of a dangling pointer.
MonitorWindowVisibility::~MonitorWindowVisibility() { *self_ = nullptr; }

void MonitorWindowVisibility::attach(MonitorWindowProbe window) {
    if (window.identity == window_.identity) return;
    registration_.reset();
    window_ = std::move(window);
    if (window_.identity && window_.observe) {
        std::weak_ptr<MonitorWindowVisibility*> weak = self_;
        registration_ = window_.observe([weak] {
            if (auto self = weak.lock(); self && *self) (*self)->scheduleRefresh();
        });
    }
    scheduleRefresh();
}

void MonitorWindowVisibility::scheduleRefresh() {
    requireMainThread();
    if (refreshPending_) return;
    refreshPending_ = true;
    std::weak_ptr<MonitorWindowVisibility*> weak = self_;
    ui::mainAsync([weak] {
        if (auto self = weak.lock(); self && *self) (*self)->evaluate();
    });
}

void MonitorWindowVisibility::evaluate() {
    requireMainThread();
    // Cleared before the probe and the observers run, so an event raised by them queues another
    // evaluation.
    refreshPending_ = false;
    ++evaluations_;
    // A missing isVisible counts as not visible, while a missing isMinimized or applicationHidden_
    // counts as no objection.
    const bool visible = window_.identity && window_.isVisible && window_.isVisible() &&
                         !(window_.isMinimized && window_.isMinimized()) && !(applicationHidden_ && applicationHidden_());
    if (visible == rendersContent_) return;
    rendersContent_ = visible;
    // Copies: an observer may remove itself.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer(visible);
}

int MonitorWindowVisibility::observe(std::function<void(bool)> changed) {
    // Tokens run 1, 2, 3 and removal frees none; the map's order means observers are told in order
    // of registration.
    observers_.emplace(nextToken_, std::move(changed));
    return nextToken_++;
}

void MonitorWindowVisibility::removeObserver(int token) { observers_.erase(token); }

void RenderingCount::began() {
    if (++count_ == 1) switchTo_(true);
}

void RenderingCount::ended() {
    if (count_ <= 0) return;
    if (--count_ == 0) switchTo_(false);
}

namespace {

std::map<const MonitorStore*, RenderingCount>& renderingCounts() {
    static std::map<const MonitorStore*, RenderingCount> counts;
    return counts;
}

} // namespace

void MonitorRenderingViews::began(MonitorStore& store) {
    auto& counts = renderingCounts();
    auto found = counts.find(&store);
    // The callback keeps a reference to the store, so each began needs its ended while the store
    // still lives.
    if (found == counts.end())
        found = counts.emplace(&store, RenderingCount([&store](bool on) { store.setMonitorVisible(on); })).first;
    found->second.began();
}

void MonitorRenderingViews::ended(MonitorStore& store) {
    auto& counts = renderingCounts();
    const auto found = counts.find(&store);
    if (found == counts.end()) return;
    found->second.ended();
    // Erased only after ended() has switched the store off, because erasing destroys that
    // callback; no stale address stays behind as a key.
    if (found->second.count() == 0) counts.erase(found);
}

int MonitorRenderingViews::count(const MonitorStore& store) {
    const auto found = renderingCounts().find(&store);
    return found == renderingCounts().end() ? 0 : found->second.count();
}

} // namespace ostrel
