#pragma once

// Registration of launchd jobs: the operations the application uses to register its daemon (from
// the property list inside its bundle) and to install and remove its older privileged helper in
// the system domain. Every operation asks the launchd stand-in's broker over its control service;
// the broker checks the caller and the bundle, and keeps the registrations.
//
// `ServiceManagement` is the interface; `LaunchdServiceManagement` talks to the broker;
// `FakeServiceManagement` answers from its fields for unit tests.
// Threads: every call may be made from any thread; register, bless and remove block until the
// broker answers (bless and remove also while the job starts or stops). The completion of
// `unregisterDaemon` runs on a thread of its own.

#include "Platform/Authorization/Authorization.hpp"

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// The system launchd domain, the only one supported.
inline constexpr std::string_view kSMDomainSystemLaunchd = "kSMDomainSystemLaunchd";

// An error of the service, carrying the sentence that describes it as its `what()`.
class ServiceManagementError : public std::runtime_error {
public:
    static constexpr std::string_view errorDomain = "ServiceManagement";

    ServiceManagementError(long code, const std::string& description) : std::runtime_error(description), code_(code) {}

    std::string_view domain() const { return errorDomain; }
    long code() const { return code_; }
    std::string description() const { return what(); }

private:
    long code_;
};

// The state of an application's daemon service.
enum class SMAppServiceStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3, // the caller's bundle has no such property list
};

// What the system domain knows of a loaded job.
struct JobDictionary {
    std::string label;
    std::string program;
    std::optional<pid_t> pid; // while an instance runs

    bool operator==(const JobDictionary&) const = default;
};

class ServiceManagement {
public:
    using Completion = std::function<void(std::optional<ServiceManagementError>)>;

    virtual ~ServiceManagement() = default;

    // The daemon service of the calling application's bundle, by the name of its property list
    // in "Contents/Library/LaunchDaemons".
    // Throws ServiceManagementError; a registered daemon then waits for approval.
    virtual void registerDaemon(std::string_view plistName) = 0;
    // Calls `completion` once, after the job has stopped (or with the error).
    virtual void unregisterDaemon(std::string_view plistName, Completion completion) = 0;
    // SMAppServiceStatus as a number (0-3); 0 when the broker cannot be reached.
    virtual int daemonStatus(std::string_view plistName) = 0;
    // Asks for approval of this application's waiting daemon through the administrator prompt.
    // When no prompt can be shown nothing happens and the state stays 2.
    virtual void openSystemSettingsLoginItems() = 0;

    // The older privileged helper, in `kSMDomainSystemLaunchd`. False with `error` set on failure
    // (an error may be absent when the broker gave no reason).
    virtual bool SMJobBless(std::string_view domain, std::string_view label, AuthorizationRef authorization,
                            std::optional<ServiceManagementError>& error) = 0;
    // With `wait`, returns once the job has stopped.
    virtual bool SMJobRemove(std::string_view domain, std::string_view label, AuthorizationRef authorization, bool wait,
                             std::optional<ServiceManagementError>& error) = 0;
    // Nothing when the job is not loaded.
    virtual std::optional<JobDictionary> SMJobCopyDictionary(std::string_view domain, std::string_view label) = 0;
};

// Over the broker's control service in the default socket folder (or `socketFolder`, for tests).
class LaunchdServiceManagement final : public ServiceManagement {
public:
    LaunchdServiceManagement();
    explicit LaunchdServiceManagement(std::string socketFolder);

    void registerDaemon(std::string_view plistName) override;
    void unregisterDaemon(std::string_view plistName, Completion completion) override;
    int daemonStatus(std::string_view plistName) override;
    void openSystemSettingsLoginItems() override;
    bool SMJobBless(std::string_view domain, std::string_view label, AuthorizationRef authorization,
                    std::optional<ServiceManagementError>& error) override;
    bool SMJobRemove(std::string_view domain, std::string_view label, AuthorizationRef authorization, bool wait,
                     std::optional<ServiceManagementError>& error) override;
    std::optional<JobDictionary> SMJobCopyDictionary(std::string_view domain, std::string_view label) override;

private:
    // Bless or remove, in the system domain only.
    bool jobRequest(std::string_view operation, std::string_view domain, std::string_view label,
                    AuthorizationRef authorization, std::optional<ServiceManagementError>& error);

    std::string socketFolder_;
};

// The process-wide service management of the running system.
ServiceManagement& systemServiceManagement();

// Answers from its fields and records every call. Guarded by its mutex; usable from any thread.
// Unregister completions are kept in `pendingUnregisters` when `deferUnregister` is set, for the
// test to call; otherwise they run at once with `unregisterError`.
class FakeServiceManagement final : public ServiceManagement {
public:
    void registerDaemon(std::string_view plistName) override {
        std::unique_lock lock(mutex);
        registered.emplace_back(plistName);
        if (registerError) throw *registerError;
        statuses[std::string(plistName)] = statusAfterRegister;
    }
    void unregisterDaemon(std::string_view plistName, Completion completion) override {
        std::unique_lock lock(mutex);
        unregistered.emplace_back(plistName);
        if (deferUnregister) {
            pendingUnregisters.push_back(std::move(completion));
            return;
        }
        if (!unregisterError) statuses.erase(std::string(plistName));
        auto error = unregisterError;
        lock.unlock();
        completion(error);
    }
    int daemonStatus(std::string_view plistName) override {
        std::lock_guard lock(mutex);
        ++statusReads;
        auto found = statuses.find(std::string(plistName));
        return found == statuses.end() ? 0 : found->second;
    }
    void openSystemSettingsLoginItems() override {
        std::lock_guard lock(mutex);
        ++settingsOpened;
        if (approveOnOpen)
            for (auto& [name, status] : statuses)
                if (status == 2) status = 1;
    }
    bool SMJobBless(std::string_view domain, std::string_view label, AuthorizationRef authorization,
                    std::optional<ServiceManagementError>& error) override {
        std::lock_guard lock(mutex);
        blessed.push_back({std::string(domain), std::string(label), authorization});
        if (!blessSucceeds) {
            error = blessError;
            return false;
        }
        jobs[std::string(label)] = JobDictionary{std::string(label), {}, std::nullopt};
        return true;
    }
    bool SMJobRemove(std::string_view domain, std::string_view label, AuthorizationRef authorization, bool,
                     std::optional<ServiceManagementError>& error) override {
        std::lock_guard lock(mutex);
        removed.push_back({std::string(domain), std::string(label), authorization});
        if (!removeSucceeds) {
            error = removeError;
            return false;
        }
        jobs.erase(std::string(label));
        return true;
    }
    std::optional<JobDictionary> SMJobCopyDictionary(std::string_view, std::string_view label) override {
        std::lock_guard lock(mutex);
        auto found = jobs.find(std::string(label));
        if (found == jobs.end()) return std::nullopt;
        return found->second;
    }

    struct JobCall {
        std::string domain;
        std::string label;
        AuthorizationRef authorization = 0;
        bool operator==(const JobCall&) const = default;
    };

    std::mutex mutex;
    // SMAppService
    std::map<std::string, int> statuses; // by property-list name; absent reads 0
    std::optional<ServiceManagementError> registerError;
    int statusAfterRegister = 2;
    std::optional<ServiceManagementError> unregisterError;
    bool deferUnregister = false;
    std::deque<Completion> pendingUnregisters;
    bool approveOnOpen = false;
    std::vector<std::string> registered;
    std::vector<std::string> unregistered;
    int statusReads = 0;
    int settingsOpened = 0;
    // System domain
    std::map<std::string, JobDictionary> jobs; // loaded jobs by label
    bool blessSucceeds = true;
    std::optional<ServiceManagementError> blessError;
    bool removeSucceeds = true;
    std::optional<ServiceManagementError> removeError;
    std::vector<JobCall> blessed;
    std::vector<JobCall> removed;
};

} // namespace ostrel::platform
