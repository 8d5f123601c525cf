#pragma once

// The daemon's doors: one ClientEndpoint per client connection, all driving the one FanService, and
// the listener of the service "com.morvatek.ostrel.fanhelper" that makes them.
//
// Confinement: endpoint methods may be called from any thread; each moves its work onto the service's
// queue and calls its reply there, after the work (so a reply shows the state after the forced tick
// its request caused). An endpoint holds no state beyond its id. The listener is created once by main.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CLegacyIPC/OstrelLegacyServe.hpp"
#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelFanHelper/FanService.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/System/System.hpp"
#include "Platform/XPC/Service.hpp"

namespace ostrel {

inline constexpr std::size_t requestLimit = 16384;
inline constexpr std::string_view requestTooLargeText = "Request too large";
inline constexpr std::string_view invalidClientIdentityText = "Invalid client identity";
inline constexpr std::string_view invalidOperationText = "Invalid operation";

using sys::systemVersionAtLeast;

class ClientEndpoint final : public OstrelFanHelperProtocol {
public:
    ClientEndpoint(Uuid id, FanService& service) : id_(id), service_(service) {}

    const Uuid& id() const { return id_; }

    void status(Reply reply) override;
    void apply(std::vector<std::uint8_t> request, Reply reply) override;
    void release(Reply reply) override;
    void restoreSystem(Reply reply) override;

    // The request by its wire selector; an unknown selector is answered with "Invalid operation".
    void perform(const std::string& selector, std::optional<std::vector<std::uint8_t>> argument, Reply reply);

private:
    Uuid id_;
    FanService& service_;
};

class HelperListener {
public:
    // Listens on FanControlIdentity::helper; every peer must meet the client requirement.
    explicit HelperListener(FanService& service);
    // The same with other listener options (tests: another socket folder or peer check).
    HelperListener(FanService& service, xpc::Listener::Options options);

    // Refused on systems older than macOS 13; otherwise a new endpoint for the connection.
    std::optional<xpc::ServiceListener::RequestHandler> shouldAcceptNewConnection(const xpc::PeerCredentials& peer);

private:
    FanService& service_;
    std::unique_ptr<xpc::ServiceListener> listener_;
};

} // namespace ostrel
