#include "Platform/Authorization/Authorization.hpp"

#include "Platform/XPC/Transport.hpp"

namespace ostrel::platform {

LaunchdAuthorization::LaunchdAuthorization() : LaunchdAuthorization(std::string(xpc::defaultSocketFolder)) {}
LaunchdAuthorization::LaunchdAuthorization(std::string socketFolder) : socketFolder_(std::move(socketFolder)) {}

OSStatus LaunchdAuthorization::AuthorizationCreate(AuthorizationFlags, AuthorizationRef& authorization) {
    authorization = 0;
    return errAuthorizationDenied;
}

OSStatus LaunchdAuthorization::AuthorizationCopyRights(AuthorizationRef, const std::vector<std::string>&,
                                                       AuthorizationFlags) {
    return errAuthorizationDenied;
}

OSStatus LaunchdAuthorization::AuthorizationFree(AuthorizationRef, AuthorizationFlags) {
    return errAuthorizationSuccess;
}

Authorization& systemAuthorization() {
    static LaunchdAuthorization authorization;
    return authorization;
}

} // namespace ostrel::platform
