#pragma once

// Authorization of an administrator's rights: the operations the application uses to install and
// remove its older privileged helper. Rights are granted by the launchd stand-in's broker, which
// grants root at once and asks polkit (with the administrator prompt) for everyone else. A grant
// belongs to the process that asked for it and to that one authorization; freeing it drops it.
//
// `Authorization` is the interface; `LaunchdAuthorization` reaches the broker over its control
// service; `FakeAuthorization` answers from its fields for unit tests.
// Threads: the calls block while the prompt is shown; each object may be used from any thread.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

using OSStatus = std::int32_t;
using AuthorizationFlags = std::uint32_t;
// An authorization; 0 is none.
using AuthorizationRef = std::uint64_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

// The two rights of the older helper's installation and removal.
inline constexpr std::string_view kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";
inline constexpr std::string_view kSMRightModifySystemDaemons = "com.apple.ServiceManagement.daemons.modify";

class Authorization {
public:
    virtual ~Authorization() = default;

    // An authorization with no rights yet.
    virtual OSStatus AuthorizationCreate(AuthorizationFlags flags, AuthorizationRef& authorization) = 0;
    // Asks for every right in `rights`; with kAuthorizationFlagInteractionAllowed the prompt may be
    // shown. Success only when all were granted.
    virtual OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const std::vector<std::string>& rights,
                                             AuthorizationFlags flags) = 0;
    virtual OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) = 0;
};

// Over the broker's control service in the default socket folder (or `socketFolder`, for tests).
class LaunchdAuthorization final : public Authorization {
public:
    LaunchdAuthorization();
    explicit LaunchdAuthorization(std::string socketFolder);

    OSStatus AuthorizationCreate(AuthorizationFlags flags, AuthorizationRef& authorization) override;
    OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const std::vector<std::string>& rights,
                                     AuthorizationFlags flags) override;
    OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) override;

    const std::string& socketFolder() const { return socketFolder_; }

private:
    std::string socketFolder_;
};

// The process-wide authorization of the running system.
Authorization& systemAuthorization();

// Answers every request with the status in its fields and records what was asked.
// Guarded by its mutex; usable from any thread.
class FakeAuthorization final : public Authorization {
public:
    OSStatus AuthorizationCreate(AuthorizationFlags flags, AuthorizationRef& authorization) override {
        std::lock_guard lock(mutex);
        if (createStatus != errAuthorizationSuccess) return createStatus;
        authorization = ++lastReference;
        live.insert(authorization);
        createFlags.push_back(flags);
        return errAuthorizationSuccess;
    }
    OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const std::vector<std::string>& rights,
                                     AuthorizationFlags flags) override {
        std::lock_guard lock(mutex);
        requests.push_back({authorization, rights, flags});
        return copyRightsStatus;
    }
    OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) override {
        std::lock_guard lock(mutex);
        freed.push_back(authorization);
        live.erase(authorization);
        return errAuthorizationSuccess;
    }

    struct Request {
        AuthorizationRef authorization = 0;
        std::vector<std::string> rights;
        AuthorizationFlags flags = 0;
        bool operator==(const Request&) const = default;
    };

    std::mutex mutex;
    OSStatus createStatus = errAuthorizationSuccess;
    OSStatus copyRightsStatus = errAuthorizationSuccess;
    AuthorizationRef lastReference = 0;
    std::set<AuthorizationRef> live; // created and not yet freed
    std::vector<AuthorizationFlags> createFlags;
    std::vector<Request> requests;
    std::vector<AuthorizationRef> freed;
};

} // namespace ostrel::platform
