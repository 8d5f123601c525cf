#pragma once

// The control service of the launchd stand-in: where its broker keeps things, the service it
// answers on, and the requests and statuses both ends speak. Constants only; safe from any thread.
//
// A request is a dictionary {"op": string, ...}; every reply is {"status": int, "message": string}
// plus the fields of that operation. Status 0 is success; any other status comes with a sentence.

#include <cstdint>
#include <string_view>

namespace ostrel::launchd {

// The broker's control service, in the root-owned socket folder of every service.
inline constexpr std::string_view serviceName = "com.morvatek.ostrel.launchd";

// The stand-in's own root-owned folders: the one `runsvdir` watches (it holds the broker's own
// service), one runit service folder per loaded job, and the registrations table.
inline constexpr std::string_view rootFolder = "/etc/ostrel/launchd";
inline constexpr std::string_view serviceFolder = "/etc/ostrel/launchd/service";
inline constexpr std::string_view jobsFolder = "/etc/ostrel/launchd/jobs";
inline constexpr std::string_view tablePath = "/etc/ostrel/launchd/registrations.json";
// Where the broker itself is installed.
inline constexpr std::string_view brokerProgram = "/usr/libexec/ostrel/ostrel-launchd";

// The one domain of the stand-in.
inline constexpr std::string_view systemDomain = "system";

namespace op {
inline constexpr std::string_view status = "status"; // plist (by the caller's bundle) -> state
inline constexpr std::string_view print = "print";   // label -> loaded, program, pid
inline constexpr std::string_view registerDaemon = "register";
inline constexpr std::string_view unregisterDaemon = "unregister";
inline constexpr std::string_view requestApproval = "request-approval"; // the caller's waiting daemons
inline constexpr std::string_view approve = "approve";                  // label
inline constexpr std::string_view bootstrap = "bootstrap";              // path
inline constexpr std::string_view bootout = "bootout";                  // label
inline constexpr std::string_view kickstart = "kickstart";              // label
inline constexpr std::string_view kill = "kill";                        // label, signal
inline constexpr std::string_view bless = "bless";                      // label, authorization
inline constexpr std::string_view remove = "remove";                    // label, authorization
inline constexpr std::string_view authorize = "authorize";              // authorization, rights, flags
inline constexpr std::string_view freeAuthorization = "free";           // authorization
} // namespace op

// Statuses of a reply.
enum class Status : std::int64_t {
    ok = 0,
    malformed = 1,       // the message is not a request of this service
    unknownLabel = 2,    // no such job
    badPropertyList = 3, // missing, unreadable or not a launchd property list
    outsideBundle = 4,   // the program or the list lies outside the bundle
    labelTaken = 5,      // another bundle holds the label
    invalidBundle = 6,   // the bundle or helper does not validate
    notAuthorized = 7,   // the caller may not do this
    notRunning = 8,      // the job has no running instance
    failed = 9,          // a file or the supervisor failed
};

// The polkit actions for the rights of a caller that is not root.
namespace action {
inline constexpr std::string_view bless = "com.morvatek.ostrel.launchd.bless-helper";
inline constexpr std::string_view modify = "com.morvatek.ostrel.launchd.modify-daemons";
inline constexpr std::string_view approve = "com.morvatek.ostrel.launchd.approve-daemon";
} // namespace action

} // namespace ostrel::launchd
