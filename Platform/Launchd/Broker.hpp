#pragma once

// The broker of the launchd stand-in: the table of registrations, the approval of registered
// daemons, the checks of callers and bundles, and the jobs under runit's supervision (Supervisor).
// It answers requests of the control service (Protocol.hpp) with the caller's kernel credentials.
//
// Who may do what:
//   - anyone: a job's state (status, print);
//   - the main executable of a validly signed bundle: registering and unregistering a daemon whose
//     property list and program lie inside that bundle; asking for approval of its waiting daemons
//     (through the authority's prompt); asking for and freeing its authorizations;
//   - root, or a caller granted the matching right: blessing and removing a privileged helper;
//   - root only: approve, bootstrap, bootout, kickstart, kill.
// A refused request writes, loads and starts nothing, and leaves an existing job as it was.
//
// Threads: `handle` may be called from any thread. Requests that change something are serialized by
// `changes_`, and may block (prompts, stopping a job); status reads only take `mutex_`, which
// guards the table and the grants, and so never wait for a change in progress.

#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Launchd/Authority.hpp"
#include "Platform/Launchd/JobDescription.hpp"
#include "Platform/Launchd/Protocol.hpp"
#include "Platform/Launchd/Supervisor.hpp"
#include "Platform/XPC/Transport.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ostrel::launchd {

struct Registration {
    enum class Kind { app, system };

    std::string label;
    Kind kind = Kind::system;
    // app: the list's file name in the bundle's "Contents/Library/LaunchDaemons"; system: its path.
    std::string plist;
    std::string bundle; // app only
    bool approved = false;

    std::filesystem::path plistPath() const;
    bool operator==(const Registration&) const = default;
};

// The table's document; a damaged one throws std::runtime_error.
std::string encodeTable(const std::vector<Registration>& registrations);
std::vector<Registration> decodeTable(std::string_view text);

struct BrokerPaths {
    std::filesystem::path table = std::string(tablePath);
    std::filesystem::path jobs = std::string(jobsFolder);
    std::filesystem::path launchDaemons = std::string(FixedPaths::launchDaemons);
    std::filesystem::path privilegedHelperTools = std::string(FixedPaths::privilegedHelperTools);
    std::filesystem::path installedApp = std::string(FixedPaths::installedApp);
    codesigning::TrustStore trust;
};

class Broker {
public:
    Broker(BrokerPaths paths, std::unique_ptr<Authority> authority);

    // Reads the table (a damaged one is kept aside and reported), takes up the supervised jobs,
    // then loads every list in the launch-daemons folder and every approved registration.
    void start();

    xpc::Dictionary handle(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    // Whether `handle` answers this request at once, without waiting for changes in progress.
    static bool quick(const xpc::Dictionary& request);

private:
    using Reply = xpc::Dictionary;

    Reply status(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply print(const xpc::Dictionary& request);
    Reply registerDaemon(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply unregisterDaemon(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply requestApproval(const xpc::PeerCredentials& peer);
    Reply approve(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply bootstrap(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply bootout(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply kickstart(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply kill(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply bless(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply remove(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply authorize(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);
    Reply freeAuthorization(const xpc::Dictionary& request, const xpc::PeerCredentials& peer);

    // The job of a registration, checked afresh: list readable, program inside its bundle.
    struct Checked {
        JobDescription job;
        Launch launch;
    };
    std::optional<Checked> check(const Registration& registration, Status& status, std::string& error) const;
    Reply load(const Registration& registration);
    std::optional<Registration> find(const std::string& label) const;
    // The registration of a loaded job: an application's, or the list a system job came from.
    std::optional<Registration> source(const std::string& label) const;
    bool save(std::vector<Registration> registrations, std::string& error);
    std::chrono::milliseconds exitTimeOut(const std::string& label) const;
    bool granted(const xpc::PeerCredentials& peer, std::uint64_t authorization, std::string_view right) const;

    BrokerPaths paths_;
    std::unique_ptr<Authority> authority_;
    Supervisor supervisor_;

    std::mutex changes_;
    mutable std::mutex mutex_;
    std::vector<Registration> table_; // guarded by mutex_
    // (pid, start in microseconds, authorization, right), guarded by mutex_
    std::set<std::tuple<pid_t, std::uint64_t, std::uint64_t, std::string>> grants_;
};

// Serves the broker's control service: state reads are answered on the listener's queue at once,
// every other request on `changes`, in order. Throws what the listener throws.
std::unique_ptr<xpc::Listener> serve(Broker& broker, dispatch::Queue& changes,
                                     xpc::ListenerOptions options = xpc::ListenerOptions());

} // namespace ostrel::launchd
