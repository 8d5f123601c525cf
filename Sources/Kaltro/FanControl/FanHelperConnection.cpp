/*
 * Gives the fan client one request interface over two transports. On the modern line a connection
 * object hands out proxies, each pairing the shared service connection with its own error handler,
 * and a call ends in either its reply or that handler. On the legacy line a single link is both
 * connection and proxy, with one error callback for its whole life.
 */
#include "Kaltro/FanControl/FanHelperConnection.hpp"

#include "CLegacyIPC/LegacyFanTransport.hpp"
#include "Platform/XPC/Requirement.hpp"
#include "Platform/XPC/Service.hpp"

namespace ostrel {

namespace {

// Shares ownership of the connection, so a proxy may outlive the object that made it; after an
// invalidation it still points to the same, invalidated connection.
class ServiceProxy final : public OstrelFanHelperProtocol {
public:
    ServiceProxy(std::shared_ptr<xpc::ServiceConnection> connection, FanHelperConnection::ErrorHandler onError)
        : connection_(std::move(connection)), onError_(std::move(onError)) {}

    void status(Reply reply) override { call(0, std::nullopt, std::move(reply)); }
    void apply(std::vector<std::uint8_t> request, Reply reply) override {
        call(1, xpc::Data(request.begin(), request.end()), std::move(reply));
    }
    void release(Reply reply) override { call(2, std::nullopt, std::move(reply)); }
    void restoreSystem(Reply reply) override { call(3, std::nullopt, std::move(reply)); }

private:
    // `method` indexes OstrelFanHelperProtocol::selectors, so the numbers above must follow the
    // order of that table: 0 status, 1 apply, 2 release, 3 restoreSystem. Only apply carries an
    // argument.
    void call(std::size_t method, std::optional<xpc::Data> argument, Reply reply) {
        const std::string_view selector = OstrelFanHelperProtocol::selectors[method];
        connection_->call(
            selector, std::move(argument),
            [reply = std::move(reply)](xpc::Data data) { reply(std::vector<std::uint8_t>(data.begin(), data.end())); },
            [onError = onError_](std::string text) {
                if (onError) onError(std::move(text));
            });
    }

    std::shared_ptr<xpc::ServiceConnection> connection_;
    FanHelperConnection::ErrorHandler onError_;
};

class ServiceHelperConnection final : public FanHelperConnection {
public:
    ServiceHelperConnection(std::function<void()> onEvent, xpc::ConnectionOptions options) {
        connection_ =
            std::make_shared<xpc::ServiceConnection>(std::string(FanControlIdentity::helper), options.peerCheck, options);
        // The kind of error is discarded: the client reacts to an interruption and an invalidation
        // alike, by dropping the connection.
        connection_->setEventHandler([onEvent = std::move(onEvent)](xpc::Error) {
            if (onEvent) onEvent();
        });
    }

    std::shared_ptr<OstrelFanHelperProtocol> proxy(ErrorHandler onError) override {
        return std::make_shared<ServiceProxy>(connection_, std::move(onError));
    }
    void invalidate() override { connection_->invalidate(); }

private:
    std::shared_ptr<xpc::ServiceConnection> connection_;
};

// Forwards each request unchanged to the legacy transport it owns. Failures go to the callback
// given at construction, so they cannot be tied to a single call.
class LegacyLink final : public FanHelperLink {
public:
    explicit LegacyLink(std::function<void(std::string)> onError) : transport_(std::move(onError)) {}

    void status(Reply reply) override { transport_.status(std::move(reply)); }
    void apply(std::vector<std::uint8_t> request, Reply reply) override {
        transport_.apply(std::move(request), std::move(reply));
    }
    void release(Reply reply) override { transport_.release(std::move(reply)); }
    void restoreSystem(Reply reply) override { transport_.restoreSystem(std::move(reply)); }
    void invalidate() override { transport_.connection().invalidate(); }

private:
    LegacyFanTransport transport_;
};

} // namespace

std::unique_ptr<FanHelperConnection> FanHelperConnection::connect(std::function<void()> onEvent) {
    // Stands in for the privileged option and the connection's code requirement.
    xpc::ConnectionOptions options;
    // Set here and not left to callers, so the ordinary way to connect cannot go without the check
    // of the daemon's identity.
    options.peerCheck = xpc::rootServiceCheck(FanControlIdentity::helperRequirement());
    return connect(std::move(onEvent), std::move(options));
}

std::unique_ptr<FanHelperConnection> FanHelperConnection::connect(std::function<void()> onEvent,
                                                                  xpc::ConnectionOptions options) {
    // Uses the peer check in `options` as it is and adds none.
    return std::make_unique<ServiceHelperConnection>(std::move(onEvent), std::move(options));
}

std::shared_ptr<FanHelperLink> FanHelperLink::legacy(std::function<void(std::string)> onError) {
    return std::make_shared<LegacyLink>(std::move(onError));
}

} // namespace ostrel
