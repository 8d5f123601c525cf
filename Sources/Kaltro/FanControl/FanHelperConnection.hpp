#pragma once

// How the fan-control client reaches the daemon on each protocol line.
//
// Threads: made, called and invalidated on the main queue. Replies, error handlers and connection
// events arrive on the transport's delivery queue; the client only posts work from them.

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/XPC/Transport.hpp"

#include <functional>
#include <memory>
#include <string>

namespace ostrel {

// macOS 13 and later: one connection to the daemon's service, wrapped like a remote-object proxy.
class FanHelperConnection {
public:
    using ErrorHandler = std::function<void(std::string)>;

    virtual ~FanHelperConnection() = default;
    // A proxy for requests whose failures go to `onError`, once per failed call, instead of their reply.
    virtual std::shared_ptr<OstrelFanHelperProtocol> proxy(ErrorHandler onError) = 0;
    virtual void invalidate() = 0;

    // Connects to FanControlIdentity::helper; only a root peer that meets helperRequirement() is ever
    // sent anything. `onEvent` is the invalidation and interruption handler, called at most once.
    static std::unique_ptr<FanHelperConnection> connect(std::function<void()> onEvent);
    // The same with the transport's options as given: the peer check and the folder are the caller's
    // (benchmarks over a daemon in a private folder).
    static std::unique_ptr<FanHelperConnection> connect(std::function<void()> onEvent, xpc::ConnectionOptions options);
};

// macOS 11 and 12: the legacy transport, whose failures are reported by the callback it was made with.
class FanHelperLink : public OstrelFanHelperProtocol {
public:
    // Cancels the underlying connection; later calls fail.
    virtual void invalidate() = 0;

    // A LegacyFanTransport to FanControlIdentity::legacyHelper.
    static std::shared_ptr<FanHelperLink> legacy(std::function<void(std::string)> onError);
};

} // namespace ostrel
