/*
 * Carries the application's authorization calls to the broker through the shared client for the
 * object's socket folder. Creating makes a reference locally, without any request. Copying rights
 * sends that reference with the rights' names and returns the broker's verdict, and freeing sends
 * it again to end it.
 */
#include "Platform/Authorization/Authorization.hpp"

#include "Platform/Launchd/Client.hpp"

#include <random>

namespace ostrel::platform {

using namespace std::chrono_literals;

LaunchdAuthorization::LaunchdAuthorization() : LaunchdAuthorization(std::string(xpc::defaultSocketFolder)) {}
LaunchdAuthorization::LaunchdAuthorization(std::string socketFolder) : socketFolder_(std::move(socketFolder)) {}

OSStatus LaunchdAuthorization::AuthorizationCreate(AuthorizationFlags, AuthorizationRef& authorization) {
    // Rights are granted later, to this process and this reference; the reference itself is only a
    // name, unguessable so that no other authorization of the process is confused with it.
    std::random_device device;
    do {
        // Two 32-bit draws fill the value and the mask clears its top bit, so the later casts to
        // int64 stay positive: draws 0xffffffff and 1 give 0x7fffffff00000001. Zero means no
        // authorization, so it is drawn again.
        authorization = (static_cast<std::uint64_t>(device()) << 32 | device()) & 0x7fffffffffffffffu;
    } while (authorization == 0);
    return errAuthorizationSuccess;
}

OSStatus LaunchdAuthorization::AuthorizationCopyRights(AuthorizationRef authorization,
                                                       const std::vector<std::string>& rights, AuthorizationFlags flags) {
    if (authorization == 0) return errAuthorizationDenied;
    xpc::Array names(rights.begin(), rights.end());
    auto reply = launchd::sharedClient(socketFolder_)
                     .call({{"op", std::string(launchd::op::authorize)},
                            {"authorization", static_cast<std::int64_t>(authorization)},
                            {"rights", names},
                            {"flags", static_cast<std::int64_t>(flags)}},
                           600s);
    // No reply and a status other than ok both count as denial, so a failed call never grants a
    // right.
    if (!reply || launchd::statusOf(*reply) != launchd::Status::ok) return errAuthorizationDenied;
    const xpc::Object* result = xpc::find(*reply, "result");
    return result && result->int64() ? static_cast<OSStatus>(*result->int64()) : errAuthorizationDenied;
}

OSStatus LaunchdAuthorization::AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
    // The reply is dropped: the caller gets success whether or not the broker confirmed.
    launchd::sharedClient(socketFolder_)
        .call({{"op", std::string(launchd::op::freeAuthorization)},
               {"authorization", static_cast<std::int64_t>(authorization)}},
              5s);
    return errAuthorizationSuccess;
}

Authorization& systemAuthorization() {
    static LaunchdAuthorization authorization;
    return authorization;
}

} // namespace ostrel::platform
