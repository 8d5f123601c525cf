#pragma once

// The Fan panel's texts and actions beyond the rule lists: the transition time, the daemon's state
// with its enable or approve button, and the fixed notes.
//
// Main thread only.

#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

class FanControlService;
class SettingsStore;

struct FanPanelState {
    FanPanelState() = delete;

    static constexpr std::string_view emptyList = "Add a temperature rule with +";
    static constexpr std::string_view defaultsNote =
        "Default Ostrel rules: 40\xC2\xB0"
        "C \xE2\x86\x92 30%, 50\xC2\xB0"
        "C \xE2\x86\x92 50%, 60\xC2\xB0"
        "C \xE2\x86\x92 "
        "60%, 70\xC2\xB0"
        "C \xE2\x86\x92 70%, 80\xC2\xB0"
        "C \xE2\x86\x92 80%, 85\xC2\xB0"
        "C \xE2\x86\x92 Max. Below the "
        "lowest rule macOS controls the fans. Fan speed falls after the temperature drops 5\xC2\xB0"
        "C below each "
        "limit. Your Mac\xE2\x80\x99s minimum fan speed still applies.";
    static constexpr std::string_view sleepNote =
        "Ostrel always returns fan control to macOS during sleep. Fresh readings are required after wake.";
    static constexpr std::string_view protectionNote =
        "25%, 50%, 75% and Max set fixed speeds. Ostrel adjusts speed using your temperature rules. Thermal "
        "protection can raise fan speed when your Mac gets hot; presets and rules cannot turn it off.";
    static constexpr std::string_view limitsNote =
        "Your Mac\xE2\x80\x99s fan speed limits always apply. Quitting Ostrel ends manual control; background "
        "thermal protection stays enabled with Fan Control. Set other fan apps to System mode before using Ostrel.";

    // "%lld secs" with the whole seconds.
    static std::string rampText(double seconds);
    static void setRamp(SettingsStore& settings, double seconds);

    // "Approve in macOS…" while the daemon awaits approval, else "Enable Fan Control…".
    static std::string enableTitle(int registrationStatus);
    static bool enableAllowed(const FanControlService& fanControl);
    // The enable button: the approval in the Login Items settings while the daemon awaits it, else
    // the daemon's registration.
    static void enable(FanControlService& fanControl, const std::function<void()>& approve);
};

} // namespace ostrel
