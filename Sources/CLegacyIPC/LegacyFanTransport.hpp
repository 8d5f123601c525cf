#pragma once

// The daemon protocol on top of the legacy helper, so that the fan-control client talks to either
// daemon through the same four methods.
//
// Confinement: called from one thread (the application's main thread). Replies and errors are passed on
// from the delivery queue where they arrive (the refusals before sending: from the caller's thread);
// the client moves them to its own thread.

#include "CLegacyIPC/OstrelLegacyConnection.hpp"
#include "FanControlCore/FanControlIdentity.hpp"

#include <functional>
#include <memory>
#include <string>

namespace ostrel {

class LegacyFanTransport final : public OstrelFanHelperProtocol {
public:
    static constexpr std::string_view fallbackErrorText = "Legacy fan helper failed";

    // Connects to FanControlIdentity::legacyHelper, demanding FanControlIdentity::legacyHelperRequirement().
    explicit LegacyFanTransport(std::function<void(std::string)> onError);
    // The same over a given client (tests).
    LegacyFanTransport(std::function<void(std::string)> onError, std::unique_ptr<OstrelLegacyConnection> connection);

    void status(Reply reply) override;
    void apply(std::vector<std::uint8_t> request, Reply reply) override;
    void release(Reply reply) override;
    void restoreSystem(Reply reply) override;

    OstrelLegacyConnection& connection() { return *connection_; }

private:
    // A failed call reaches `onError` only; its reply is never called.
    void send(const std::string& action, const xpc::Data& payload, Reply reply);

    std::unique_ptr<OstrelLegacyConnection> connection_;
    std::function<void(std::string)> onError_;
};

} // namespace ostrel
