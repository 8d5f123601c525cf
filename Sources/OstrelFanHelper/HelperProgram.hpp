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

int helperMain(int argc, char** argv);
// The same program around a service environment of the caller's (test builds of the daemon only).
int helperMain(int argc, char** argv, FanService::Environment environment);

} // namespace ostrel
