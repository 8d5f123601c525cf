#pragma once

// Test access to the HID reader's process-wide state: its clock and its cached client and list.
// Only tests call these.

#include <functional>

namespace ostrel::csmc::testing {

// Absolute time in seconds for the service-list cache; an empty function restores the wall clock.
void setHIDClock(std::function<double()> clock);

// Drops the client and the cached list, as in a new process.
void resetHIDState();

} // namespace ostrel::csmc::testing
