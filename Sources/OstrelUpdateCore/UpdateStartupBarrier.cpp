/*
 * Waits for a busy condition to clear within a limit, and replaces the running process with
 * another executable. Clock, sleep and condition come from the caller, so the wait holds no state
 * of its own.
 */
#include "OstrelUpdateCore/UpdateStartupBarrier.hpp"

#include <unistd.h>

#include <cmath>

#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

bool UpdateStartupBarrier::wait(const std::function<bool()>& busy, const std::function<double()>& uptime,
                                const std::function<void(double)>& sleep, double timeout) {
    const double start = uptime();
    if (!std::isfinite(start) || !std::isfinite(timeout) || timeout <= 0) throw UpdateFailure(invalidWait);
    if (!busy()) return false;
    for (;;) {
        // The limit is tested before each sleep, not after it. With a limit of 0.5 and polls at 0,
        // 0.2 and 0.4, the last sleep ends at 0.6, and a condition cleared by then still counts as
        // success.
        const double now = uptime();
        // A clock that runs back or stops being a number could otherwise hold the wait forever.
        if (!std::isfinite(now) || now < start || now - start >= timeout) throw UpdateFailure(unfinished);
        sleep(step);
        if (!busy()) return true;
    }
}

void UpdateStartupBarrier::reexecute(const std::string& executable, const std::vector<std::string>& arguments) {
    if (executable.empty() || executable.front() != '/' || arguments.empty()) throw UpdateFailure(invalidRelaunch);
    std::vector<std::string> strings{executable};
    strings.insert(strings.end(), arguments.begin() + 1, arguments.end());
    std::vector<char*> vector;
    vector.reserve(strings.size() + 1);
    // These pointers refer into `strings`, which must not change until execv; the list must end in
    // a null pointer.
    for (auto& text : strings) vector.push_back(text.data());
    vector.push_back(nullptr);
    ::execv(executable.c_str(), vector.data());
    throw UpdateFailure(relaunchFailed);
}

} // namespace ostrel
