/*
 * Reads and switches start at login along one of two paths, chosen once at construction by
 * modernLine_. A switch, whether it succeeds or fails, ends in refresh, so enabled_ shows the
 * state read back and not the one asked for.
 */
#include "Kaltro/Core/LoginSettingsService.hpp"

#include "FanControlCore/FanControlIdentity.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Platform/System/System.hpp"

namespace ostrel {

namespace {

// Returns the given object, which stays the caller's and must outlive the service, or makes one
// and keeps it in owned. It runs in the initializer list, so the owning members must be declared
// before the references.
template <typename T>
T& chosen(T* given, std::unique_ptr<T>& owned, auto make) {
    if (given) return *given;
    owned = make();
    return *owned;
}

} // namespace

LoginSettingsService::LoginSettingsService() : LoginSettingsService(Environment{}) {}

LoginSettingsService::LoginSettingsService(Environment environment)
    : loginItems_(chosen(environment.loginItems, ownedLoginItems_,
                         [] {
                             return std::make_unique<platform::LoginItems>(platform::LoginItems::runningBundle(
                                 std::string(FanControlIdentity::app)));
                         })),
      defaults_(chosen(environment.defaults, ownedDefaults_,
                       [] { return std::make_unique<platform::FileDefaults>(std::string(FanControlIdentity::app)); })),
      modernLine_(environment.modernLine ? *environment.modernLine : sys::systemVersionAtLeast(13)) {}

void LoginSettingsService::refresh() {
    observers_.publish(message_, std::string());
    if (modernLine_) {
        const platform::SMAppServiceStatus status = loginItems_.mainAppStatus();
        // An item still waiting for approval counts as not enabled; the message below tells the
        // user what is left to do.
        observers_.publish(enabled_, status == platform::SMAppServiceStatus::enabled);
        if (status == platform::SMAppServiceStatus::requiresApproval) observers_.publish(message_, localized(approvalMessage));
        return;
    }
    observers_.publish(enabled_, defaults_.boolValue(legacyLoginKey));
}

void LoginSettingsService::setEnabled(bool on) {
    if (modernLine_) {
        try {
            if (on)
                loginItems_.registerMainApp();
            else
                loginItems_.unregisterMainApp();
        } catch (const std::exception& error) {
            failed(error);
            return;
        }
    } else {
        // The flag is written only after the system accepted the switch, so a refusal leaves the
        // recorded state as it was.
        if (!loginItems_.SMLoginItemSetEnabled(legacyLoginIdentifier, on)) {
            failed(DomainError(std::string(errorDomain), legacyFailureCode, localized(legacyFailureDescription)));
            return;
        }
        defaults_.set(legacyLoginKey, on);
        defaults_.synchronize();
    }
    observers_.publish(message_, std::string());
    refresh();
}

void LoginSettingsService::failed(const std::exception& error) {
    OstrelCopy::record(error);
    refresh();
    // Published after refresh, which empties the message and would otherwise wipe this sentence.
    observers_.publish(message_, localized(failureMessage));
}

} // namespace ostrel
