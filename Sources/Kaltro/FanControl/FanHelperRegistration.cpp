/*
 * Installs, removes and reports the registration of the privileged fan daemon. Each operation
 * branches on the platform's modernLine flag: the modern branch goes by the daemon's plist, the
 * legacy one by a job label, and its changes need an authorization right held for the length of
 * the call. install() throws its failures, while unregister() passes them to a completion. Both
 * lines report their state as one raw number, which description() turns into text.
 */
#include "Kaltro/FanControl/FanHelperRegistration.hpp"

#include "FanControlCore/FanControlIdentity.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Platform/System/System.hpp"

namespace ostrel {

using namespace platform;

namespace {

// Keeps the status as the error's code and repeats it in the text: -1 ends in "(OSStatus error
// -1.)".
DomainError statusError(OSStatus status) {
    return DomainError(std::string(FanHelperRegistration::statusErrorDomain), status,
                       "The operation couldn\xE2\x80\x99t be completed. (OSStatus error " + std::to_string(status) +
                           ".)");
}

// An authorization holding `right`, freed on every path once the work is done. Throws the status.
class HeldRight {
public:
    // Creates an empty authorization first and then asks for the single right. The Authorization
    // object is only referenced and must outlive this one.
    HeldRight(Authorization& authorization, std::string_view right) : authorization_(authorization) {
        OSStatus status = authorization_.AuthorizationCreate(kAuthorizationFlagDefaults, reference_);
        // A zero reference counts as a failure even when the status reports success, since there
        // would be nothing to use or free.
        if (status != errAuthorizationSuccess || reference_ == 0) throw statusError(status);
        status =
            authorization_.AuthorizationCopyRights(reference_, {std::string(right)}, FanHelperRegistration::rightsFlags);
        if (status != errAuthorizationSuccess) {
            // A constructor that throws never gets its destructor run, so the reference has to be
            // freed here.
            authorization_.AuthorizationFree(reference_, kAuthorizationFlagDefaults);
            throw statusError(status);
        }
    }
    ~HeldRight() { authorization_.AuthorizationFree(reference_, kAuthorizationFlagDefaults); }
    // A copy would free the same reference a second time.
    HeldRight(const HeldRight&) = delete;
    HeldRight& operator=(const HeldRight&) = delete;

    AuthorizationRef reference() const { return reference_; }

private:
    Authorization& authorization_;
    AuthorizationRef reference_ = 0;
};

} // namespace

bool modernFanControlLine() {
    // Evaluated on the first call and then fixed, so callers cannot end up on different lines
    // within one process.
    static const bool modern = sys::systemVersionAtLeast(13);
    return modern;
}

FanHelperPlatform FanHelperPlatform::system() {
    return {&systemServiceManagement(), &systemAuthorization(), modernFanControlLine()};
}

void FanHelperRegistration::install(const FanHelperPlatform& platform) {
    if (platform.modernLine) return platform.serviceManagement->registerDaemon(FanControlIdentity::plist);

    // Stays in scope until the function ends, because SMJobBless uses its reference. If the right
    // is refused, the constructor throws and nothing is installed.
    HeldRight right(*platform.authorization, kSMRightBlessPrivilegedHelper);
    std::optional<ServiceManagementError> error;
    if (!platform.serviceManagement->SMJobBless(kSMDomainSystemLaunchd, FanControlIdentity::legacyHelper,
                                                right.reference(), error)) {
        // The system's own error is preferred; the general one with code 1 is for a refusal that
        // came without details.
        if (error) throw *error;
        // The literal is split before "12" because a hex escape takes in all hex digits that
        // follow: joined, \x93 and 12 would be read as one escape.
        throw DomainError(std::string(errorDomain), 1,
                          localized("Could not install fan helper for macOS 11\xE2\x80\x93"
                                    "12"));
    }
}

// The completion gets a null pointer on success. On the legacy line it runs before this function
// returns; on the modern line it is handed to unregisterDaemon.
void FanHelperRegistration::unregister(Completion completion, const FanHelperPlatform& platform) {
    if (platform.modernLine) {
        platform.serviceManagement->unregisterDaemon(FanControlIdentity::plist,
                                                     [completion = std::move(completion)](
                                                         std::optional<ServiceManagementError> error) {
                                                         completion(error ? std::make_exception_ptr(*error) : nullptr);
                                                     });
        return;
    }
    std::exception_ptr failure;
    try {
        HeldRight right(*platform.authorization, kSMRightModifySystemDaemons);
        std::optional<ServiceManagementError> error;
        // The `true` asks the call to wait until the job is removed, so success is not reported
        // early.
        if (!platform.serviceManagement->SMJobRemove(kSMDomainSystemLaunchd, FanControlIdentity::legacyHelper,
                                                     right.reference(), true, error)) {
            if (error) throw *error;
            throw DomainError(std::string(errorDomain), 2,
                              "The operation couldn\xE2\x80\x99t be completed. (Ostrel.Helper error 2.)");
        }
    } catch (...) {
        // Catches everything, including a refused right thrown by HeldRight, so legacy failures
        // reach the caller through the completion alone.
        failure = std::current_exception();
    }
    // Outside the try block, so an exception from the completion itself is not caught and reported
    // to it again. The right has been freed by now.
    completion(failure);
}

int FanHelperRegistration::rawStatus(const FanHelperPlatform& platform) {
    if (platform.modernLine) return platform.serviceManagement->daemonStatus(FanControlIdentity::plist);
    // The legacy line knows only present or absent: a job found gives 1, otherwise 0. States 2 and
    // 3 can come from the modern line only.
    return platform.serviceManagement->SMJobCopyDictionary(kSMDomainSystemLaunchd, FanControlIdentity::legacyHelper) ? 1
                                                                                                                     : 0;
}

std::string FanHelperRegistration::description(const FanHelperPlatform& platform) {
    return description(rawStatus(platform));
}

std::string FanHelperRegistration::description(int rawStatus) {
    switch (rawStatus) {
    case 1: return localized("Fan control is enabled");
    case 2: return localized("Allow Ostrel in System Settings \xE2\x86\x92 Login Items & Extensions");
    case 3: return localized("Could not enable fan control. Reinstall Ostrel or contact support.");
    // Covers 0 as well as any number not listed, so an unfamiliar state reads as switched off.
    default: return localized("Fan control is off. Enable it in Settings \xE2\x86\x92 Fan.");
    }
}

} // namespace ostrel
