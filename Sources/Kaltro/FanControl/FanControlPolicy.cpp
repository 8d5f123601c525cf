// Presets and settings turned into policy requests, and the start-up preset.

#include "Kaltro/FanControl/FanControlService.hpp"

#include "CLegacyIPC/OstrelLegacyConnection.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

// Gives nothing only for the automatic preset without rules; select() turns that into an error,
// while requestedPolicy() turns it into the system policy.
std::optional<FanPolicy> FanControlService::policy(FanControlPreset preset) const {
    double ramp = settings_.fanRampSeconds;
    // NaN is handled apart because clamp would pass it through. Other values are limited to 1 to
    // 120 seconds, so 0 becomes 1 and 500 becomes 120.
    ramp = std::isnan(ramp) ? 1.0 : std::clamp(ramp, 1.0, 120.0);
    switch (preset) {
    case FanControlPreset::system: return FanPolicy::system;
    case FanControlPreset::quarter: return FanPolicy::fixed(25, ramp);
    case FanControlPreset::half: return FanPolicy::fixed(50, ramp);
    case FanControlPreset::threeQuarter: return FanPolicy::fixed(75, ramp);
    case FanControlPreset::maximum: return FanPolicy::fixed(100, ramp);
    case FanControlPreset::automaticMaximum: break;
    }
    const std::vector<FanRule> rules = activeRules();
    if (rules.empty()) return std::nullopt;
    // Passed on whole: the daemon judges the count.
    FanPolicy result;
    result.mode = FanPolicyMode::rules;
    result.percent = 0;
    result.rampSeconds = ramp;
    result.rules.reserve(rules.size());
    // The order of the settings is kept, and a rule that does not say whether its threshold is
    // inclusive is sent as exclusive.
    for (const FanRule& rule : rules)
        result.rules.push_back(FanCurveRule{rule.id, rule.fan, rule.percentage, rule.source, rule.aboveCelsius,
                                            rule.inclusiveThreshold.value_or(false)});
    return result;
}

// Used for a preset that is already selected: if its rules vanish, say after a change of power
// source, the fans go back to macOS rather than keep the last policy.
std::optional<FanPolicy> FanControlService::requestedPolicy(FanControlPreset preset) const {
    if (preset == FanControlPreset::automaticMaximum && activeRules().empty()) return FanPolicy::system;
    return policy(preset);
}

std::vector<FanRule> FanControlService::activeRules() const {
    // No information counts as the adapter.
    const std::optional<std::string> type = env_.providingPowerSourceType();
    // Asked afresh on every call, so plugging in or unplugging switches the rule set without any
    // stored state to update.
    return type && *type == "Battery Power" ? settings_.batteryRules : settings_.adapterRules;
}

void FanControlService::send(const FanPolicy& policy) {
    auto helper = proxy();
    // Nothing was sent, so `sentPolicy_` keeps its value and accept() can try again; only the busy
    // mark is cleared.
    if (!helper) return publish(busy_, false);
    std::string body;
    try {
        body = FanPolicyRequest(policy).encode();
    } catch (const std::exception&) {
        return publish(busy_, false);
    }
    // Recorded before the size check on purpose of order: accept() compares against it, so a
    // refused policy is not sent again with every settings update.
    sentPolicy_ = policy;
    if (!transport_ && !env_.modernLine && body.size() > legacyPayloadLimit) {
        // The older line carries no request this long, and its transport would drop the connection over
        // it. Refused here as the daemon refuses it on the newer line: the connection and the daemon's
        // policy stay, the user sees the command error, and the next status reply asks again.
        publish(busy_, false);
        publish(commandError_,
                std::optional<std::string>(OstrelCopy::fanMessage(OstrelLegacyConnection::invalidRequestText)));
        localErrorUntil_ = now() + localErrorSeconds;
        return;
    }
    // The id is captured now and handed back with the reply, which ties the answer to the
    // connection it was asked on even if another has replaced it since.
    const Uuid id = connectionID_;
    // The reply may come after the service is gone. The weak `alive` token travels with the raw
    // pointer so that onMain can tell before using it.
    helper->apply(std::vector<std::uint8_t>(body.begin(), body.end()),
                  [alive = std::weak_ptr<int>(alive_), self = this, id](std::vector<std::uint8_t> data) {
                      onMain(alive, self, [data = std::move(data), id](FanControlService& service) {
                          service.receive(data, id, true);
                      });
                  });
}

void FanControlService::select(FanControlPreset preset, bool remember) {
    // A deliberate choice overrides a start-up preset still waiting. This runs first because it
    // may publish an error, which a successful selection then clears below.
    if (remember) cancelStartupOstrelIntent();
    const std::optional<FanPolicy> chosen = policy(preset);
    if (!chosen) {
        publish(commandError_,
                std::optional<std::string>(localized("Add Ostrel rules in Settings \xE2\x86\x92 Fan first.")));
        localErrorUntil_ = now() + localErrorSeconds;
        return;
    }
    publish(commandError_, std::optional<std::string>());
    publish(selected_, preset);
    adoptedHelperPolicy_ = true;
    if (remember && onUserSelection) onUserSelection(preset);
    // Handing the fans back to macOS is attempted even when not ready. Any other preset is only
    // marked as selected, and accept() sends it once the service is ready.
    if (preset == FanControlPreset::system || ready_) {
        publish(busy_, true);
        send(*chosen);
    }
}

void FanControlService::accept(const TelemetrySnapshot&, const OstrelSettings& settings, bool) {
    settings_ = settings;
    // Runs after the settings are stored, since the start-up preset may need their rules.
    activateStartupPresetIfReady();
    if (!ready_ || selected_ == FanControlPreset::system) return;
    const std::optional<FanPolicy> wanted = requestedPolicy(selected_);
    // Sends only when the wanted policy differs from the last one, so repeated telemetry causes no
    // traffic while a changed rule, ramp or power source does.
    if (wanted && (!sentPolicy_ || *sentPolicy_ != *wanted)) send(*wanted);
}

void FanControlService::armStartupPreset(FanControlPreset preset, bool eligible, std::function<bool()> onConsumed) {
    startupPreset_ = preset;
    startupPending_ = eligible && preset != FanControlPreset::system;
    consumeStartup_ = std::move(onConsumed);
}

void FanControlService::activateStartupPresetIfReady() {
    if (!startupPending_ || !ready_) return;
    // Stays pending rather than failing, so the preset can still start once rules exist for the
    // current power source.
    if (startupPreset_ == FanControlPreset::automaticMaximum && activeRules().empty()) return;
    startupPending_ = false;
    auto consume = std::exchange(consumeStartup_, [] { return true; });
    consume();
    // Not remembered: the user did not choose it now, so onUserSelection is not called.
    select(startupPreset_, false);
}

void FanControlService::cancelStartupOstrelIntent() {
    if (!startupPending_) return;
    startupPending_ = false;
    auto consume = std::exchange(consumeStartup_, [] { return true; });
    // A false result means the used-up preference could not be stored, which the user is told.
    if (!consume())
        publish(commandError_, std::optional<std::string>(
                                   localized("Could not save your startup preference. Choose a fan mode to continue.")));
}

bool FanControlService::canSelect(FanControlPreset preset) const { return preset == FanControlPreset::system || ready_; }

std::optional<double> FanControlService::minimumRPM(const FanReading& fan) const {
    // The daemon's limit for the same fan id takes precedence; the reading's own minimum serves
    // when there is no status or the fan is not in it.
    if (helperStatus_)
        for (const ControlledFan& known : helperStatus_->fans)
            if (known.id == fan.id) return known.allowedMinimum();
    return fan.minimumRPM;
}

} // namespace ostrel
