#pragma once

// The daemon program: its two roles by executable name, the legacy role's endpoint table, power
// registration, signal handling and exit statuses. main() only calls helperMain().
//
// Confinement: the legacy endpoint table lives on the service's queue; the legacy server's handlers
// hop there for every request and disconnect.

#include <map>
#include <memory>
#include <string>

#include "CLegacyIPC/OstrelLegacyServe.hpp"
#include "OstrelFanHelper/ClientEndpoint.hpp"
#include "OstrelFanHelper/FanService.hpp"
#include "Platform/Power/Power.hpp"

namespace ostrel {

inline constexpr std::string_view rootRequiredText = "OstrelFanHelper requires launchd root service";
inline constexpr std::string_view legacyInstallerText = "Use the Monterey helper installer";
inline constexpr std::string_view sleepUnavailableText = "Ostrel helper: sleep notifications unavailable";

// The legacy role's endpoints by peer id; the table is touched only on the service's queue.
class LegacyEndpoints : public std::enable_shared_from_this<LegacyEndpoints> {
public:
    explicit LegacyEndpoints(FanService& service) : service_(service) {}

    // Called on the server's queue; continues on the service's queue.
    void request(const std::string& peerId, const std::string& action, xpc::Data payload, LegacyReply reply);
    void disconnect(const std::string& peerId);

    // Service queue only.
    std::size_t count() const { return endpoints_.size(); }

private:
    FanService& service_;
    std::map<Uuid, std::shared_ptr<ClientEndpoint>> endpoints_;
};

// Serves the legacy dictionary protocol on FanControlIdentity::legacyHelper for `service`.
std::shared_ptr<xpc::Listener> serveLegacy(FanService& service, const std::shared_ptr<LegacyEndpoints>& endpoints,
                                           LegacyServeOptions options = LegacyServeOptions());

// Subscribes the service to system power messages; nullptr (after logging) when there are none.
std::unique_ptr<power::SystemPower> registerForPower(FanService& service);

// How many allocation arenas the daemon's threads share. Unbounded, every thread that allocates (a
// judge of each new client among them) may open an arena of its own, up to eight per core, and keep
// its memory: each crowd of clients would leave the daemon larger. One arena was measured to keep
// the daemon flat under repeated crowds at no cost to the tick or to a connection.
inline constexpr int allocationArenas = 1;
// Bounds the arenas for the whole process; chosen here, never by the environment, as the daemon runs
// as root. Call before any thread starts: arenas already opened stay.
void boundAllocationArenas();

int helperMain(int argc, char** argv);
// The same program around a service environment of the caller's (test builds of the daemon only).
int helperMain(int argc, char** argv, FanService::Environment environment);

} // namespace ostrel
