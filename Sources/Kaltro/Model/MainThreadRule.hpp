#pragma once

// Widgets, Qt objects, the stores and their observers belong to the main thread. Where work from
// another thread could reach them (a transport's reply, a queue's timer, a platform callback), it has
// to pass through the main queue first. The development and test builds check that at the stores'
// notifications and the views' entry points: a call from another thread ends the process at once,
// naming the function that was called, where, and the thread it was called on, instead of corrupting
// the interface some time later.

namespace ostrel {

// Where a checked function was called from; the defaults name the caller.
struct CallSite {
    const char* function;
    const char* file;
    int line;
};

#ifdef NDEBUG
inline void requireMainThread(CallSite = {}) {}
#else
// Whether the calling thread is the process's first one, the thread that runs the interface.
bool onMainThread();
[[noreturn]] void mainThreadRuleBroken(const CallSite& caller);

inline void requireMainThread(CallSite caller = {__builtin_FUNCTION(), __builtin_FILE(), __builtin_LINE()}) {
    if (!onMainThread()) mainThreadRuleBroken(caller);
}
#endif

} // namespace ostrel
