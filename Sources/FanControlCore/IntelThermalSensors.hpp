#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// Intel detection and the names of Intel CPU and GPU temperature keys. Pure functions over constant
// tables; safe from any thread.
struct IntelThermalSensors {
    IntelThermalSensors() = delete;

    // True when the processor brand text contains "Intel" in any letter case.
    static bool isIntel(std::string_view chip);
    // A fixed row, else "CPU Thermal Zone <key>" for T C <upper hex digit> C|c; never TCFC.
    static std::optional<std::string> cpuName(std::string_view key);
    // A fixed row, else "GPU Diode <key>" for T G <upper hex digit> D.
    static std::optional<std::string> gpuName(std::string_view key);
};

namespace detail {
// Whether cpuName/gpuName would give a name, without building it (inventory filters call these per key).
bool isIntelCpuKey(std::string_view key);
bool isIntelGpuKey(std::string_view key);
} // namespace detail

} // namespace ostrel
