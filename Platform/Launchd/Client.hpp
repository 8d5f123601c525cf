#pragma once

// One caller's way to the broker's control service: a connection made on first use, kept, and made
// afresh once after it failed. The broker must be root; any other process on the service's socket
// is never sent anything.
//
// Threads: `call` may be made from any thread; the connection is guarded by the mutex.

#include "Platform/Launchd/Protocol.hpp"
#include "Platform/XPC/Transport.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::launchd {

class BrokerClient {
public:
    explicit BrokerClient(std::string socketFolder = std::string(xpc::defaultSocketFolder));

    // The broker's reply; nothing when it cannot be reached or does not answer within `timeout`.
    std::optional<xpc::Dictionary> call(const xpc::Dictionary& request, std::chrono::milliseconds timeout);

private:
    std::string socketFolder_;
    std::mutex mutex_;
    std::shared_ptr<xpc::Connection> connection_;
};

// One client per socket folder for the whole process.
BrokerClient& sharedClient(const std::string& socketFolder);

// The status of a reply (failed when it carries none) and its sentence.
Status statusOf(const xpc::Dictionary& reply);
std::string messageOf(const xpc::Dictionary& reply);

// What callers say when the broker does not answer.
inline constexpr std::string_view notRunningMessage = "The launchd stand-in is not running.";

} // namespace ostrel::launchd
