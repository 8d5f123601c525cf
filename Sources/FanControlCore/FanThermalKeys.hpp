#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Which SMC keys are the CPU and GPU temperatures of a machine, and whether an SMC value is a
// temperature. Pure functions over constant tables built once; safe from any thread.
//
// `chip` is the processor brand text (empty when unreadable), `model` the hardware model identifier.
// Keys are four-character SMC key names, compared exactly.
struct FanThermalKeys {
    FanThermalKeys() = delete;

    struct Inventory {
        std::vector<std::string> cpu; // sorted ascending, distinct
        std::vector<std::string> gpu; // sorted ascending, distinct
        bool operator==(const Inventory&) const = default;
    };

    // Keys known to exist on the machine; absent means "all".
    using Available = std::optional<std::span<const std::string>>;

    // "flt " or any type beginning with "sp".
    static bool isTemperatureType(std::string_view type);
    // The value when the type is a temperature type and 20 <= value <= 150.
    static std::optional<double> temperatureValue(double value, std::string_view type);
    static Inventory inventory(std::string_view chip, std::string_view model, Available available);
    // The extra diagnostic keys of one model, in their fixed order.
    static std::vector<std::string> supplementalDiagnostics(std::string_view chip, std::string_view model,
                                                            Available available);
    static bool supportsSourceKey(std::string_view key, std::string_view chip, std::string_view model,
                                  std::span<const std::string> discovered);
};

} // namespace ostrel
