/*
 * Turns each service-management call into a small dictionary with an "op" key, sends it to the
 * broker through the shared client of one socket folder, and translates the optional reply.
 * Registering throws the translated error, bless and remove hand it back through a reference, and
 * the two read operations fold every failure into 0 or nothing. Unregistering and asking for
 * approval run on detached threads, which carry copies of what they need. The object itself holds
 * just the folder.
 */
#include "Platform/ServiceManagement/ServiceManagement.hpp"

#include "Platform/Launchd/Client.hpp"

#include <thread>

namespace ostrel::platform {

using namespace std::chrono_literals;

namespace {

// Reading the state is polled while fan control is not ready: it must fail fast.
constexpr auto statusTimeout = 2s;
// Registering validates the whole bundle.
constexpr auto registerTimeout = 60s;
// Stopping a job waits up to its exit timeout; prompts wait for the user.
constexpr auto longTimeout = 600s;

// Nothing on success; otherwise the broker's sentence, or that it is not running.
std::optional<ServiceManagementError> failure(const std::optional<xpc::Dictionary>& reply) {
    // Without a reply there is no status or sentence to read, so a fixed code and message stand
    // in; this test must come before the reply is dereferenced.
    if (!reply)
        return ServiceManagementError(static_cast<long>(launchd::Status::failed),
                                      std::string(launchd::notRunningMessage));
    launchd::Status status = launchd::statusOf(*reply);
    if (status == launchd::Status::ok) return std::nullopt;
    return ServiceManagementError(static_cast<long>(status), launchd::messageOf(*reply));
}

} // namespace

LaunchdServiceManagement::LaunchdServiceManagement() : LaunchdServiceManagement(std::string(xpc::defaultSocketFolder)) {}
LaunchdServiceManagement::LaunchdServiceManagement(std::string socketFolder) : socketFolder_(std::move(socketFolder)) {}

void LaunchdServiceManagement::registerDaemon(std::string_view plistName) {
    auto reply =
        launchd::sharedClient(socketFolder_)
            .call({{"op", std::string(launchd::op::registerDaemon)}, {"plist", std::string(plistName)}}, registerTimeout);
    if (auto error = failure(reply)) throw *error;
}

void LaunchdServiceManagement::unregisterDaemon(std::string_view plistName, Completion completion) {
    // The thread is detached and may outlive both this object and the caller's string, so the
    // lambda owns copies of the folder and name and never captures this. The completion must be
    // callable and must not throw: nothing on this thread catches an exception, which would end
    // the process.
    std::thread([folder = socketFolder_, name = std::string(plistName), completion = std::move(completion)] {
        auto reply =
            launchd::sharedClient(folder).call({{"op", std::string(launchd::op::unregisterDaemon)}, {"plist", name}},
                                               longTimeout);
        completion(failure(reply));
    }).detach();
}

int LaunchdServiceManagement::daemonStatus(std::string_view plistName) {
    auto reply = launchd::sharedClient(socketFolder_)
                     .call({{"op", std::string(launchd::op::status)}, {"plist", std::string(plistName)}}, statusTimeout);
    // An unreachable broker and a refused request both read as 0, the same number as not
    // registered.
    if (!reply || launchd::statusOf(*reply) != launchd::Status::ok) return 0;
    const xpc::Object* state = xpc::find(*reply, "state");
    // The range is checked on the 64-bit value before it is narrowed: 2 is returned as 2, while 4,
    // -1 or a state that is no integer gives 0.
    if (!state || !state->int64() || *state->int64() < 0 || *state->int64() > 3) return 0;
    return static_cast<int>(*state->int64());
}

void LaunchdServiceManagement::openSystemSettingsLoginItems() {
    // The prompt may stay up for long; the caller is not held meanwhile.
    std::thread([folder = socketFolder_] {
        // The reply is dropped, so a caller learns the outcome by reading daemonStatus again.
        launchd::sharedClient(folder).call({{"op", std::string(launchd::op::requestApproval)}}, longTimeout);
    }).detach();
}

bool LaunchdServiceManagement::SMJobBless(std::string_view domain, std::string_view label, AuthorizationRef authorization,
                                          std::optional<ServiceManagementError>& error) {
    return jobRequest(launchd::op::bless, domain, label, authorization, error);
}

bool LaunchdServiceManagement::SMJobRemove(std::string_view domain, std::string_view label,
                                           AuthorizationRef authorization, bool,
                                           std::optional<ServiceManagementError>& error) {
    // The broker answers once the job has stopped, so the wait is always made.
    return jobRequest(launchd::op::remove, domain, label, authorization, error);
}

bool LaunchdServiceManagement::jobRequest(std::string_view operation, std::string_view domain, std::string_view label,
                                          AuthorizationRef authorization, std::optional<ServiceManagementError>& error) {
    // The request below carries no domain, so another one has to be refused here, or it would act
    // on the system domain.
    if (domain != kSMDomainSystemLaunchd) {
        error =
            ServiceManagementError(static_cast<long>(launchd::Status::malformed), "Only the system domain is supported.");
        return false;
    }
    auto reply = launchd::sharedClient(socketFolder_)
                     .call({{"op", std::string(operation)},
                            {"label", std::string(label)},
                            {"authorization", static_cast<std::int64_t>(authorization)}},
                           longTimeout);
    // Assigned on success too, which clears an error left over from an earlier call.
    error = failure(reply);
    return !error;
}

std::optional<JobDictionary> LaunchdServiceManagement::SMJobCopyDictionary(std::string_view domain,
                                                                           std::string_view label) {
    // Nothing is also the answer for another domain, a missing reply or a failed status, so it
    // does not prove that the job is unloaded.
    if (domain != kSMDomainSystemLaunchd) return std::nullopt;
    auto reply = launchd::sharedClient(socketFolder_)
                     .call({{"op", std::string(launchd::op::print)}, {"label", std::string(label)}}, statusTimeout);
    if (!reply || launchd::statusOf(*reply) != launchd::Status::ok) return std::nullopt;
    JobDictionary job;
    job.label = std::string(label);
    if (const xpc::Object* program = xpc::find(*reply, "program"); program && program->string())
        job.program = *program->string();
    // A pid of 0 or below leaves the field empty, as for a loaded job with no running instance;
    // 4312 is stored as it is.
    if (const xpc::Object* pid = xpc::find(*reply, "pid"); pid && pid->int64() && *pid->int64() > 0)
        job.pid = static_cast<pid_t>(*pid->int64());
    return job;
}

ServiceManagement& systemServiceManagement() {
    // Built on the first call; the language makes that initialization safe when several threads
    // arrive at once.
    static LaunchdServiceManagement management;
    return management;
}

} // namespace ostrel::platform
