/*
 * Sends one request at a time over a lazily made connection shared by the threads that use the
 * client. `call` picks or makes the connection under the mutex, sends without it, and drops a
 * connection that gave no dictionary. `statusOf` and `messageOf` then read the reply.
 */
#include "Platform/Launchd/Client.hpp"

namespace ostrel::launchd {

BrokerClient::BrokerClient(std::string socketFolder) : socketFolder_(std::move(socketFolder)) {}

std::optional<xpc::Dictionary> BrokerClient::call(const xpc::Dictionary& request, std::chrono::milliseconds timeout) {
    // A kept connection may have outlived a broker that restarted since: one fresh attempt then.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<xpc::Connection> connection;
        bool fresh = false;
        {
            std::lock_guard lock(mutex_);
            if (!connection_) {
                xpc::ConnectionOptions options;
                options.folder = socketFolder_;
                options.peerCheck = [](const xpc::PeerCredentials& peer) { return peer.uid == 0; };
                connection_ = std::make_shared<xpc::Connection>(std::string(serviceName), options);
                fresh = true;
            }
            // The copy keeps the connection alive while `sendSync` blocks outside the lock, even
            // if another thread drops it meanwhile.
            connection = connection_;
        }
        std::optional<xpc::Message> reply = connection->sendSync(request, timeout);
        if (reply && reply->dictionary()) return *reply->dictionary();
        {
            std::lock_guard lock(mutex_);
            // Another thread may have put a newer connection here already; only the one that
            // failed is dropped.
            if (connection_ == connection) connection_.reset();
        }
        // No reply at all ends the call, so one timeout is never waited out twice. A
        // non-dictionary reply is retried only on a kept connection.
        if (!reply || fresh) return std::nullopt;
    }
    return std::nullopt;
}

BrokerClient& sharedClient(const std::string& socketFolder) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<BrokerClient>> clients;
    std::lock_guard lock(mutex);
    auto& client = clients[socketFolder];
    if (!client) client = std::make_unique<BrokerClient>(socketFolder);
    return *client;
}

Status statusOf(const xpc::Dictionary& reply) {
    const xpc::Object* status = xpc::find(reply, "status");
    // A missing or mistyped status must not read as success.
    if (!status || !status->int64()) return Status::failed;
    return static_cast<Status>(*status->int64());
}

std::string messageOf(const xpc::Dictionary& reply) {
    const xpc::Object* message = xpc::find(reply, "message");
    return message && message->string() ? *message->string() : std::string();
}

} // namespace ostrel::launchd
