/*
 * Gives clock readings as seconds in a double, from the kernel or from fields set by hand. The
 * system clock asks the kernel at each call; the manual one keeps its readings until advance or a
 * setter changes them under the mutex.
 */
#include "Platform/Clock/Clock.hpp"

#include <time.h>

namespace ostrel {
namespace {

double read(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    // 5 s and 250000000 ns give 5.25.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

double Clock::wallSeconds() const { return std::chrono::duration<double>(wall().time_since_epoch()).count(); }

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

double SystemClock::continuous() const { return read(CLOCK_BOOTTIME); }
double SystemClock::monotonicRaw() const { return read(CLOCK_MONOTONIC_RAW); }
double SystemClock::uptime() const { return read(CLOCK_MONOTONIC); }
Clock::WallTime SystemClock::wall() const { return std::chrono::system_clock::now(); }

double ManualClock::continuous() const { return get(continuous_); }
double ManualClock::monotonicRaw() const { return get(monotonicRaw_); }
double ManualClock::uptime() const { return get(uptime_); }
Clock::WallTime ManualClock::wall() const { return get(wall_); }

void ManualClock::advance(double seconds) {
    // One lock spans all four updates, so no setter lands between them; calling set here would
    // lock the same non-recursive mutex again.
    std::lock_guard lock(mutex_);
    continuous_ += seconds;
    monotonicRaw_ += seconds;
    uptime_ += seconds;
    // The cast cuts off any fraction below the system clock's tick.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}
void ManualClock::setContinuous(double seconds) { set(continuous_, seconds); }
void ManualClock::setMonotonicRaw(double seconds) { set(monotonicRaw_, seconds); }
void ManualClock::setUptime(double seconds) { set(uptime_, seconds); }
void ManualClock::setWall(WallTime time) { set(wall_, time); }

} // namespace ostrel
