/*
 * Stateless helpers that turn fan settings and daemon status into panel texts and actions.
 */
#include "Kaltro/Settings/FanPanelState.hpp"

#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"

#include <cmath>

namespace ostrel {

std::string FanPanelState::rampText(double seconds) {
    // Converting NaN or infinity to an integer is undefined, so those show as 0; 2.9 shows as 2.
    return L("%lld secs", static_cast<long long>(std::isfinite(seconds) ? std::trunc(seconds) : 0));
}

void FanPanelState::setRamp(SettingsStore& settings, double seconds) {
    // Edits a copy and stores it whole, keeping the other settings.
    OstrelSettings value = settings.value();
    value.fanRampSeconds = seconds;
    settings.setValue(std::move(value));
}

std::string FanPanelState::enableTitle(int registrationStatus) {
    return localized(registrationStatus == 2 ? "Approve in macOS\xE2\x80\xA6" : "Enable Fan Control\xE2\x80\xA6");
}

bool FanPanelState::enableAllowed(const FanControlService& fanControl) { return !fanControl.ready(); }

void FanPanelState::enable(FanControlService& fanControl, const std::function<void()>& approve) {
    if (fanControl.registrationStatus() == 2) {
        approve();
        // Returning here keeps install() from running while approval is pending.
        return;
    }
    fanControl.install();
}

} // namespace ostrel
