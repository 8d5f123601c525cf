/*
 * Accepts client connections to the helper and turns their named requests into jobs for the fan
 * service. HelperListener gives each accepted connection its own ClientEndpoint, whose perform
 * picks the operation by selector. Each operation is submitted to the service and replies from
 * inside that job, so the status sent back is read after the requested change.
 */
#include "OstrelFanHelper/ClientEndpoint.hpp"

#include <cstdlib>

#include "FanControlCore/FanControlError.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/System/System.hpp"
#include "Platform/XPC/Requirement.hpp"

namespace ostrel {

// The queued work holds the service, never the endpoint: a connection that closes may take its
// endpoint along before the work runs.
void ClientEndpoint::status(Reply reply) {
    // The reference is captured under a name of its own because naming the member directly would
    // capture `this`. The service must outlive the jobs submitted to it.
    service_.submit([&service = service_, reply = std::move(reply)] { reply(service.statusData(std::nullopt)); });
}

void ClientEndpoint::apply(std::vector<std::uint8_t> request, Reply reply) {
    service_.submit([&service = service_, request = std::move(request), reply = std::move(reply)] {
        std::optional<std::string> failure;
        try {
            // Checked inside the try so that an oversized request is answered like one that fails
            // to decode: the policy is not set, and the client gets the current status with the
            // failure text.
            if (request.size() > requestLimit) throw FanControlError(std::string(requestTooLargeText));
            const FanPolicy policy = FanPolicyRequest::decode(std::span<const std::uint8_t>(request));
            service.setPolicy(policy);
        } catch (const std::exception& error) {
            failure = error.what();
            log::system("Ostrel fan policy rejected: %@", {*failure});
        }
        reply(service.statusData(failure));
    });
}

void ClientEndpoint::release(Reply reply) {
    service_.submit([&service = service_, reply = std::move(reply)] {
        service.setPolicy(FanPolicy::system);
        reply(service.statusData(std::nullopt));
    });
}

void ClientEndpoint::restoreSystem(Reply reply) {
    service_.submit([&service = service_, reply = std::move(reply)] {
        service.restoreSystemExplicitly();
        reply(service.statusData(std::nullopt));
    });
}

void ClientEndpoint::perform(const std::string& selector, std::optional<std::vector<std::uint8_t>> argument,
                             Reply reply) {
    // Selectors are matched by position, so the order of the protocol's table decides which
    // operation runs; reordering it without changing these lines would reroute requests. A missing
    // argument to apply becomes empty data and is left to decode to judge.
    const auto& s = OstrelFanHelperProtocol::selectors;
    if (selector == s[0]) return status(std::move(reply));
    if (selector == s[1]) return apply(argument.value_or(std::vector<std::uint8_t>{}), std::move(reply));
    if (selector == s[2]) return release(std::move(reply));
    if (selector == s[3]) return restoreSystem(std::move(reply));
    // An unknown selector is still answered, with the status and an error text, so the caller is
    // not left waiting.
    service_.submit([&service = service_, reply = std::move(reply)] {
        reply(service.statusData(std::string(invalidOperationText)));
    });
}

HelperListener::HelperListener(FanService& service)
    : HelperListener(service, [] {
          xpc::Listener::Options options;
          // The client's identity is settled by this check, which is why shouldAcceptNewConnection
          // ignores the credentials it receives.
          options.peerCheck = xpc::requirementCheck(FanControlIdentity::clientRequirement());
          // Room for an apply somewhat above the limit, answered with "Request too large"; anything
          // longer cuts the peer off before it is buffered.
          options.maxMessageBody = 4 * requestLimit;
          return options;
      }()) {}

// Uses the options as given, so a caller of this constructor has to supply its own peer check and
// size limit. The callback captures `this`, so the listener object must stay at its address while
// listener_ exists.
HelperListener::HelperListener(FanService& service, xpc::Listener::Options options) : service_(service) {
    listener_ = std::make_unique<xpc::ServiceListener>(std::string(FanControlIdentity::helper), std::move(options),
                                                       [this](const xpc::PeerCredentials& peer) {
                                                           return shouldAcceptNewConnection(peer);
                                                       });
}

std::optional<xpc::ServiceListener::RequestHandler> HelperListener::shouldAcceptNewConnection(
    const xpc::PeerCredentials&) {
    // Returning no handler refuses the connection on systems before macOS 13.
    if (!systemVersionAtLeast(13)) return std::nullopt;
    // The connection owns its endpoint through the handler; nothing outlives the connection.
    auto endpoint = std::make_shared<ClientEndpoint>(randomUuid(), service_);
    // Copies of the handler share one endpoint, which goes away with the last of them.
    return [endpoint](const std::string& selector, std::optional<xpc::Data> argument, xpc::ServiceListener::Reply reply) {
        endpoint->perform(selector, std::move(argument), std::move(reply));
    };
}

} // namespace ostrel
