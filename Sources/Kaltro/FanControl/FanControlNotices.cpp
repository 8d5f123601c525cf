// The one-line notice about fan control, its detail and its severity, derived from published state.

#include "Kaltro/FanControl/FanControlService.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/TemperatureUnit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ostrel {

namespace {

// "%.0f" of any size: the value never passes through an integer type.
std::string noDecimals(double value) {
    // A first call with no buffer only measures the text. The extra byte added below is for the
    // terminator, which the final resize removes again.
    const int needed = std::snprintf(nullptr, 0, "%.0f", value);
    if (needed <= 0) return {};
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.0f", value);
    text.resize(static_cast<std::size_t>(needed));
    return text;
}

// Rounded half away from zero, so that corrupt fan limits cannot overflow a conversion.
std::string wholeNumber(double value) { return noDecimals(std::round(value)); }

} // namespace

// Reads the rules for the current power source, so the result can change when the Mac is plugged
// in or unplugged. No rules give no threshold.
std::optional<double> FanControlService::lowestRuleThreshold() const {
    const std::vector<FanRule> rules = activeRules();
    if (rules.empty()) return std::nullopt;
    return std::min_element(rules.begin(), rules.end(),
                            [](const FanRule& a, const FanRule& b) { return a.aboveCelsius < b.aboveCelsius; })
        ->aboveCelsius;
}

// A pending command error suppresses the idle state, so the error is not hidden behind a
// reassuring text.
bool FanControlService::rulesIdle() const {
    return selected_ == FanControlPreset::automaticMaximum && !commandError_ && helperStatus_ &&
           helperStatus_->reason == std::optional<std::string>("rulesIdle");
}

// The first matching condition wins, so the order is the priority: a command error, a missing
// connection, another controller, an update's cooling, thermal protection, and only then remarks
// about the chosen preset.
std::optional<std::string> FanControlService::controlNotice() const {
    if (commandError_) return commandError_;
    if (!ready_) return status_;
    if (!helperStatus_) return std::nullopt;
    const FanHelperStatus& daemon = *helperStatus_;
    if (daemon.externalController) {
        if (*daemon.externalController == "Ostrel update") return localized("Ostrel is updating fan control\xE2\x80\xA6");
        return L("%@ is controlling the fans. Switch it to automatic to use Ostrel.", *daemon.externalController);
    }
    if (daemon.updateMaximumPinned == std::optional<bool>(true))
        return localized("Update cooling protection \xC2\xB7 Max");
    // Protection is reported whichever preset is selected, including the system one. The
    // temperature is added only when the daemon sent one.
    if (daemon.safetyBoost) {
        if (daemon.thermalObservation && daemon.thermalObservation->hottestCelsius)
            return L("Thermal protection \xC2\xB7 Max \xC2\xB7 %@\xC2\xB0"
                     "C",
                     noDecimals(*daemon.thermalObservation->hottestCelsius));
        return localized("Thermal protection \xC2\xB7 Max");
    }
    // With the system preset macOS is in charge anyway, so missing temperatures and idle rules are
    // not worth a notice.
    if (selected_ != FanControlPreset::system) {
        if (daemon.temperatureUnknown == std::optional<bool>(true))
            return localized("Temperatures unavailable \xC2\xB7 macOS controls the fans for now");
        // Without a threshold to name, the idle case falls through and gives no text.
        if (rulesIdle())
            if (auto lowest = lowestRuleThreshold())
                return L("Ostrel \xC2\xB7 macOS below %@", text(settings_.temperatureUnit, lowest, false));
    }
    // A fan may not be allowed to run as slowly as a quarter of its maximum. The fan with the
    // highest ratio decides: a minimum of 1350 with a maximum of 5000 gives 0.27, shown as 27%.
    if (selected_ == FanControlPreset::quarter && daemon.controlling) {
        std::optional<double> largest;
        for (const ControlledFan& fan : daemon.fans) {
            // Skips zero, negative and NaN maximums, which would spoil the division.
            if (!(fan.maximum > 0)) continue;
            const double ratio = fan.allowedMinimum() / fan.maximum;
            if (!largest || ratio > *largest) largest = ratio;
        }
        if (largest && *largest > 0.25)
            return L("This Mac\xE2\x80\x99s minimum fan speed is %@%% of Max", wholeNumber(*largest * 100));
    }
    return std::nullopt;
}

// Idle rules get their own longer sentence; every other case starts from the short notice.
std::optional<std::string> FanControlService::controlNoticeDetail() const {
    if (rulesIdle())
        if (auto lowest = lowestRuleThreshold())
            return L("Ostrel rules start at %@. Below that, macOS controls the fans; thermal protection stays active.",
                     text(settings_.temperatureUnit, lowest, false));
    std::optional<std::string> notice = controlNotice();
    if (!notice) return std::nullopt;
    // Sensor diagnostics follow on a second line only where they help explain the notice:
    // protection, unknown temperatures or a failed command.
    if (helperStatus_ && helperStatus_->thermalObservation &&
        (helperStatus_->safetyBoost || helperStatus_->temperatureUnknown == std::optional<bool>(true) || commandError_))
        return *notice + "\n" + helperStatus_->thermalObservation->diagnosticText();
    return notice;
}

// Judges severity only, not whether there is a notice: for the quarter preset it can be true while
// controlNotice() returns nothing. Anything the user may need to act on is ruled out first.
bool FanControlService::controlNoticeIsInformational() const {
    if (commandError_ || !ready_) return false;
    if (helperStatus_) {
        if (helperStatus_->safetyBoost || helperStatus_->externalController ||
            helperStatus_->temperatureUnknown == std::optional<bool>(true))
            return false;
    }
    if (rulesIdle()) return true;
    return selected_ == FanControlPreset::quarter;
}

} // namespace ostrel
