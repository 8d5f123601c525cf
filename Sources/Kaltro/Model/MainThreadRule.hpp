#pragma once

// Widgets, Qt objects, the stores and their observers belong to the main thread. Where work from
// another thread could reach them (a transport's reply, a queue's timer, a platform callback), it has
// to pass through the main queue first. The development and test builds check that at the stores'
// notifications and the views' entry points: a call from another thread ends the process at once,
// naming the function that was called and the thread it was called on, instead of corrupting the
// interface some time later.

#include <source_location>

namespace ostrel {

#ifdef NDEBUG
inline void requireMainThread(std::source_location = std::source_location::current()) {}
#else
// Whether the calling thread is the process's first one, the thread that runs the interface.
bool onMainThread();
[[noreturn]] void mainThreadRuleBroken(const std::source_location& caller);

inline void requireMainThread(std::source_location caller = std::source_location::current()) {
    if (!onMainThread()) mainThreadRuleBroken(caller);
}
#endif

} // namespace ostrel
