#pragma once

// The server half of the legacy helper's dictionary protocol: listens on a service, checks every
// message's sender and form, and hands valid requests to the daemon's handler with a reply block.
// A sender that fails the requirement, a malformed request and a reply that would be too large all
// end the peer's connection without an answer.
//
// Threads: peer events arrive on the listener's target queue (by default the transport's delivery
// queue); the handlers are called there and must move their work elsewhere themselves. The reply
// block may be called once, from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "CLegacyIPC/LegacyProtocol.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace ostrel {

// A new random (version 4) UUID: the legacy server's peer ids and the daemon's endpoint ids.
Uuid randomUuid();

using LegacyReply = std::function<void(xpc::Data result)>;
using LegacyRequestHandler =
    std::function<void(const std::string& peerId, const std::string& action, xpc::Data payload, LegacyReply reply)>;
using LegacyDisconnectHandler = std::function<void(const std::string& peerId)>;

struct LegacyServeOptions {
    std::filesystem::path folder = std::filesystem::path(xpc::defaultSocketFolder);
    SenderCheck senderCheck = codeSignatureCheck();
    dispatch::Queue* target = nullptr; // none: the transport's delivery queue
};

// Starts serving and returns the listener, which the caller keeps for as long as it serves (the daemon:
// for the life of the process). Throws std::system_error when the service cannot be published.
std::shared_ptr<xpc::Listener> OstrelLegacyServe(const std::string& serviceName, const std::string& requirement,
                                                 LegacyRequestHandler request, LegacyDisconnectHandler disconnect,
                                                 LegacyServeOptions options = LegacyServeOptions());

} // namespace ostrel
