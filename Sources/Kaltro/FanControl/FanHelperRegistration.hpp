#pragma once

// Registration of the root fan daemon with the system: through the daemon service of the
// application's bundle on macOS 13 and later, as a privileged helper installed with an administrator's
// authorization on macOS 11 and 12. No state: every call asks the system afresh.
//
// Threads: any, usually the main thread. `install()` and the older line's `unregister` block while the
// administrator prompt is shown; on macOS 13 and later the completion of `unregister` runs on a thread
// of the platform's choosing.

#include "Platform/Authorization/Authorization.hpp"
#include "Platform/ServiceManagement/ServiceManagement.hpp"

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

// Whether this machine runs macOS 13 or later; read once per process, so the client and the
// registration always choose the same line.
bool modernFanControlLine();

// The system services the registration uses; tests pass fakes.
struct FanHelperPlatform {
    platform::ServiceManagement* serviceManagement = nullptr;
    platform::Authorization* authorization = nullptr;
    bool modernLine = true;

    static FanHelperPlatform system();
};

struct FanHelperRegistration {
    FanHelperRegistration() = delete;

    static constexpr std::string_view errorDomain = "Ostrel.Helper";
    static constexpr std::string_view statusErrorDomain = "NSOSStatusErrorDomain";
    static constexpr platform::AuthorizationFlags rightsFlags = platform::kAuthorizationFlagInteractionAllowed |
                                                                platform::kAuthorizationFlagExtendRights |
                                                                platform::kAuthorizationFlagPreAuthorize; // 19

    using Completion = std::function<void(std::exception_ptr error)>;

    // Throws platform::ServiceManagementError or DomainError.
    static void install(const FanHelperPlatform& platform = FanHelperPlatform::system());
    // Calls `completion` exactly once, with the error or nothing.
    static void unregister(Completion completion, const FanHelperPlatform& platform = FanHelperPlatform::system());
    // 0 not registered, 1 enabled, 2 waiting for approval, 3 not found.
    static int rawStatus(const FanHelperPlatform& platform = FanHelperPlatform::system());
    static std::string description(const FanHelperPlatform& platform = FanHelperPlatform::system());
    static std::string description(int rawStatus);
};

} // namespace ostrel
