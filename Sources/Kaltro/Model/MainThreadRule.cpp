#include "Kaltro/Model/MainThreadRule.hpp"

#ifndef NDEBUG

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel {

bool onMainThread() {
    // Asked at every notification: the answer of a thread never changes, so it costs one system call
    // per thread, not one per notice.
    thread_local const bool main = ::gettid() == ::getpid();
    return main;
}

void mainThreadRuleBroken(const CallSite& caller) {
    char name[32] = "?";
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::fprintf(stderr, "Kaltro: %s (%s:%d) was called on the thread \"%s\"; it belongs to the main thread\n",
                 caller.function, caller.file, caller.line, name);
    std::abort();
}

} // namespace ostrel

#endif
