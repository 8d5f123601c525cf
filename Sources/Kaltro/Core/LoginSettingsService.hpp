#pragma once

// Whether the application starts at login, and the switch for it. On macOS 13 and later the
// application is its own login item (an autostart entry that opens the bundle); on macOS 11–12 the
// login-item program inside the bundle is switched by its identifier and the choice is remembered
// in a user-defaults flag, the only record of the state there.
//
// Main thread only. Observers are told before `enabled` or `message` changes. No locks.

#include "Kaltro/Model/ChangeObservers.hpp"
#include "Platform/Defaults/Defaults.hpp"
#include "Platform/ServiceManagement/LoginItems.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

class LoginSettingsService {
public:
    static constexpr std::string_view legacyLoginIdentifier = "com.morvatek.ostrel.loginhelper";
    static constexpr std::string_view legacyLoginKey = "Ostrel.legacyLoginEnabled";
    static constexpr std::string_view errorDomain = "Ostrel.Login";
    static constexpr long legacyFailureCode = 1;
    static constexpr std::string_view approvalMessage = "Approve Ostrel in macOS Login Items";
    static constexpr std::string_view failureMessage =
        "Could not change automatic launch. Open System Settings \xE2\x86\x92 Login Items and check Ostrel.";
    static constexpr std::string_view legacyFailureDescription =
        "Could not change automatic launch. Try again in Settings \xE2\x86\x92 Application.";

    // What the service asks; absent parts take the running system's.
    struct Environment {
        platform::LoginItems* loginItems = nullptr;  // absent: the running bundle's login items
        platform::UserDefaults* defaults = nullptr;  // absent: the application's standard defaults
        std::optional<bool> modernLine;              // absent: whether the machine runs macOS 13 or later
    };

    LoginSettingsService();
    explicit LoginSettingsService(Environment environment);
    LoginSettingsService(const LoginSettingsService&) = delete;
    LoginSettingsService& operator=(const LoginSettingsService&) = delete;

    // Published values.
    bool enabled() const { return enabled_; }
    const std::string& message() const { return message_; }
    // Told before a published value changes. Returns a token for removeObserver.
    int observe(std::function<void()> willChange) { return observers_.add(std::move(willChange)); }
    void removeObserver(int token) { observers_.remove(token); }

    // Reads the login state again.
    void refresh();
    // Asks the system to switch start at login; the outcome shows in `enabled` and `message`.
    void setEnabled(bool on);

private:
    void failed(const std::exception& error);

    std::unique_ptr<platform::LoginItems> ownedLoginItems_;
    std::unique_ptr<platform::UserDefaults> ownedDefaults_;
    platform::LoginItems& loginItems_;
    platform::UserDefaults& defaults_;
    bool modernLine_;
    bool enabled_ = false;
    std::string message_;
    ChangeObservers observers_;
};

} // namespace ostrel
