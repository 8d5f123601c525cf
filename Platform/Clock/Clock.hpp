#pragma once

// The clocks every program reads, behind one interface so that tests can drive time.
//
// Thread safety: SystemClock has no state; ManualClock guards its readings with one mutex. Both may be
// read from any thread.

#include <chrono>
#include <mutex>

namespace ostrel {

class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Seconds on a clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
    virtual double continuous() const = 0;
    // Seconds on the raw hardware clock, never slewed by time adjustment (CLOCK_MONOTONIC_RAW).
    virtual double monotonicRaw() const = 0;
    // Seconds of system uptime, not counting sleep (CLOCK_MONOTONIC).
    virtual double uptime() const = 0;
    // The wall clock.
    virtual WallTime wall() const = 0;

    // The wall clock as seconds since 1970.
    double wallSeconds() const;

    // The machine's clocks, shared by the whole process.
    static const Clock& system();
};

class SystemClock final : public Clock {
public:
    double continuous() const override;
    double monotonicRaw() const override;
    double uptime() const override;
    WallTime wall() const override;
};

// A clock that only moves when told to. `advance` moves every reading by the same amount; the setters
// move one reading alone (a sleep moves `continuous` but not `uptime`, a clock change moves `wall`).
class ManualClock final : public Clock {
public:
    double continuous() const override;
    double monotonicRaw() const override;
    double uptime() const override;
    WallTime wall() const override;

    void advance(double seconds);
    void setContinuous(double seconds);
    void setMonotonicRaw(double seconds);
    void setUptime(double seconds);
    void setWall(WallTime time);

private:
    template <typename T>
    T get(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <typename T>
    void set(T& field, T value) {
        std::lock_guard lock(mutex_);
        field = value;
    }

    mutable std::mutex mutex_; // guards every field below
    double continuous_ = 1000;
    double monotonicRaw_ = 1000;
    double uptime_ = 1000;
    WallTime wall_ = WallTime(std::chrono::seconds(1'800'000'000));
};

} // namespace ostrel
