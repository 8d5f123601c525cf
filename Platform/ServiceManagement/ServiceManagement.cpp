#include "Platform/ServiceManagement/ServiceManagement.hpp"

#include "Platform/XPC/Transport.hpp"

namespace ostrel::platform {

LaunchdServiceManagement::LaunchdServiceManagement()
    : LaunchdServiceManagement(std::string(xpc::defaultSocketFolder)) {}
LaunchdServiceManagement::LaunchdServiceManagement(std::string socketFolder)
    : socketFolder_(std::move(socketFolder)) {}

void LaunchdServiceManagement::registerDaemon(std::string_view) {
    throw ServiceManagementError(1, "The launchd service is not running.");
}
void LaunchdServiceManagement::unregisterDaemon(std::string_view, Completion completion) {
    completion(ServiceManagementError(1, "The launchd service is not running."));
}
int LaunchdServiceManagement::daemonStatus(std::string_view) { return 0; }
void LaunchdServiceManagement::openSystemSettingsLoginItems() {}
bool LaunchdServiceManagement::SMJobBless(std::string_view, std::string_view, AuthorizationRef,
                                          std::optional<ServiceManagementError>& error) {
    error = ServiceManagementError(1, "The launchd service is not running.");
    return false;
}
bool LaunchdServiceManagement::SMJobRemove(std::string_view, std::string_view, AuthorizationRef, bool,
                                           std::optional<ServiceManagementError>& error) {
    error = ServiceManagementError(1, "The launchd service is not running.");
    return false;
}
std::optional<JobDictionary> LaunchdServiceManagement::SMJobCopyDictionary(std::string_view, std::string_view) {
    return std::nullopt;
}

ServiceManagement& systemServiceManagement() {
    static LaunchdServiceManagement management;
    return management;
}

} // namespace ostrel::platform
