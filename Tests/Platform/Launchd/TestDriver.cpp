// A caller of service management and authorization for the stand-in's system tests; installed as a
// bundle's main executable. Prints the outcome on standard output.
//   driver register|unregister|status PLIST
//   driver approve PLIST         asks for approval, then prints the state once it settles
//   driver bless|remove LABEL    with an authorization for the matching right (flags 19)
//   driver copy LABEL            prints "loaded" or "absent"
#include "Platform/Authorization/Authorization.hpp"
#include "Platform/ServiceManagement/ServiceManagement.hpp"

#include <future>
#include <iostream>
#include <string>
#include <thread>

using namespace ostrel::platform;

// Exit code 0 means the command ran, 1 that the service or the authorization refused, and 64 that
// the arguments were unusable. For status, approve and copy the code is 0 whatever the state, so a
// caller has to read the printed text.
int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const std::string command = argv[1];
    const std::string name = argv[2];
    ServiceManagement& management = systemServiceManagement();
    if (command == "register") {
        try {
            management.registerDaemon(name);
            std::cout << "registered\n";
            return 0;
        } catch (const ServiceManagementError& e) {
            std::cout << e.what() << "\n";
            return 1;
        }
    }
    if (command == "unregister") {
        // The promise turns the callback into a blocking wait, which also keeps the captured
        // locals alive until the answer is in. No queue is run here, so the callback has to come
        // from within the call or from another thread.
        std::promise<std::optional<ServiceManagementError>> done;
        management.unregisterDaemon(name, [&](std::optional<ServiceManagementError> error) { done.set_value(error); });
        auto error = done.get_future().get();
        std::cout << (error ? error->description() : "unregistered") << "\n";
        return error ? 1 : 0;
    }
    if (command == "status") {
        std::cout << management.daemonStatus(name) << "\n";
        return 0;
    }
    if (command == "approve") {
        management.openSystemSettingsLoginItems();
        int state = management.daemonStatus(name);
        // Polls while the state is still 2, at most 20 times 100 ms, so about two seconds. If it
        // has not changed by then, the 2 itself is printed.
        for (int i = 0; i < 20 && state == 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            state = management.daemonStatus(name);
        }
        std::cout << state << "\n";
        return 0;
    }
    if (command == "bless" || command == "remove") {
        Authorization& authorization = systemAuthorization();
        AuthorizationRef reference = 0;
        OSStatus status = authorization.AuthorizationCreate(kAuthorizationFlagDefaults, reference);
        // The right is requested only on a created authorization. A failed creation keeps its
        // status and ends in the same branch below as a refused right, before any job is touched.
        if (status == errAuthorizationSuccess) {
            std::string right(command == "bless" ? kSMRightBlessPrivilegedHelper : kSMRightModifySystemDaemons);
            status = authorization.AuthorizationCopyRights(reference, {right}, 19);
        }
        if (status != errAuthorizationSuccess) {
            std::cout << "authorization " << status << "\n";
            authorization.AuthorizationFree(reference, kAuthorizationFlagDefaults);
            return 1;
        }
        std::optional<ServiceManagementError> error;
        // Both calls report details through the error argument. A false result may leave it empty,
        // in which case the output is just "failed".
        bool ok = command == "bless" ? management.SMJobBless(kSMDomainSystemLaunchd, name, reference, error)
                                     : management.SMJobRemove(kSMDomainSystemLaunchd, name, reference, true, error);
        // Released only now because the bless or remove call above still needs the reference.
        authorization.AuthorizationFree(reference, kAuthorizationFlagDefaults);
        std::cout << (ok ? (command == "bless" ? "blessed" : "removed") : (error ? error->description() : "failed"))
                  << "\n";
        return ok ? 0 : 1;
    }
    if (command == "copy") {
        std::cout << (management.SMJobCopyDictionary(kSMDomainSystemLaunchd, name) ? "loaded" : "absent") << "\n";
        return 0;
    }
    return 64;
}
