#pragma once

// The client of the legacy helper: one request, one verified reply.
//
// Confinement: sending and invalidating are done from one thread by each user (the main thread in the
// application); the class has no lock. Replies run on the transport's delivery queue and touch no
// member: each works on what it captured when its request was sent. The two refusals before sending
// call the reply at once on the caller's thread.

#include "CLegacyIPC/LegacyProtocol.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel {

class OstrelLegacyConnection {
public:
    // Called exactly once: with the result and no text, or with no data and one of the texts below.
    using Reply = std::function<void(std::optional<xpc::Data> result, std::optional<std::string> error)>;

    static constexpr std::string_view invalidRequestText = "Invalid legacy helper request";
    static constexpr std::string_view invalidOperationText = "Invalid legacy helper operation";
    static constexpr std::string_view unverifiedText = "Legacy helper identity or connection could not be verified";
    static constexpr std::string_view invalidResponseText = "Invalid legacy helper response";

    // Connects to the service in the fixed socket folder; every reply's sender must run as root and
    // meet `requirement` as rootHelperCheck() judges it.
    OstrelLegacyConnection(std::string service, std::string requirement);
    // The same with another socket folder and sender check (tests).
    OstrelLegacyConnection(std::string service, std::string requirement, SenderCheck check, std::filesystem::path folder);
    ~OstrelLegacyConnection();
    OstrelLegacyConnection(const OstrelLegacyConnection&) = delete;
    OstrelLegacyConnection& operator=(const OstrelLegacyConnection&) = delete;

    void sendAction(const std::string& action, const xpc::Data& payload, Reply reply);
    // Drops the connection: requests in flight fail, later sends fail at once.
    void invalidate();

private:
    std::unique_ptr<xpc::Connection> connection_; // null after invalidate
    std::string requirement_;
    SenderCheck check_;
};

} // namespace ostrel
