#pragma once

// Values and builders the fan-control tests share.

#include <limits>
#include <utility>
#include <vector>

#include "FanControlCore/FanPolicy.hpp"
#include "FanControlCore/ThermalSnapshot.hpp"

namespace ostrel::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A snapshot whose only reading is a CPU temperature.
inline ThermalSnapshot cpuAt(double celsius) { return {{{"TC0P", celsius}}, {}, {}}; }

// The rules policy with the default hysteresis.
inline FanPolicy rulesPolicy(std::vector<FanCurveRule> rules) { return {FanPolicyMode::rules, 0, std::move(rules), 5}; }

} // namespace ostrel::test
