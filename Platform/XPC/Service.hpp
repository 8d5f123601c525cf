#pragma once

// The stand-in for an NSXPC service: named methods (selectors) that take an optional data argument
// and answer with data, over a service socket (Transport.hpp).
//
// A request is the dictionary {"selector": string, "argument": data (when there is one)}; its reply is
// {"result": data}. Which peers may talk is decided by the peer checks of the two ends: the client's
// check is the requirement it sets on its connection, the listener's the requirement of its clients.
//
// Threads: replies, errors and requests arrive on the target queue (by default `deliveryQueue()`);
// every method may be called from any thread.

#include "Platform/XPC/Transport.hpp"

#include <string_view>

namespace ostrel::xpc {

class ServiceConnection {
public:
    using Reply = std::function<void(Data)>;
    using ErrorHandler = std::function<void(std::string)>;

    // Connects at once; a peer that fails `peerCheck` is never sent anything, and every call fails.
    ServiceConnection(std::string serviceName, PeerCheck peerCheck, ConnectionOptions options = ConnectionOptions());

    // Called once when the connection is lost or invalidated (NSXPC's interruption and invalidation).
    void setEventHandler(std::function<void(Error)> handler);

    // Exactly one of `reply` and `onError` is called, on the target queue.
    void call(std::string_view selector, std::optional<Data> argument, Reply reply, ErrorHandler onError);
    // Waits at most `timeout`; nothing on an error or when the time ran out.
    std::optional<Data> callSync(std::string_view selector, std::optional<Data> argument,
                                 std::chrono::milliseconds timeout);

    void invalidate();

private:
    std::string serviceName_;
    Connection connection_;
};

// The text of a failed call, for the caller's logs.
std::string describeFailure(std::string_view serviceName, Error error);

class ServiceListener {
public:
    using Reply = std::function<void(Data)>;
    // Serves the requests of one connection. `reply` may be called later, from any thread, once.
    using RequestHandler = std::function<void(const std::string& selector, std::optional<Data> argument, Reply reply)>;
    // Called on the target queue for each connection whose peer passed the check; returning no handler
    // refuses the connection.
    using Accept = std::function<std::optional<RequestHandler>(const PeerCredentials& peer)>;

    ServiceListener(std::string serviceName, Listener::Options options, Accept accept);

    const std::filesystem::path& socketPath() const { return listener_.socketPath(); }

private:
    Listener listener_;
};

} // namespace ostrel::xpc
