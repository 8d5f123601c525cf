/*
 * Sends one action to the legacy helper and turns its answer into either data or one fixed error
 * text. A request passes the size and form checks, then goes through a connection that judges the
 * helper, and the reply is judged again by sender, version and result before it is handed on.
 * After invalidation each send is refused at once.
 */
#include "CLegacyIPC/OstrelLegacyConnection.hpp"

namespace ostrel {
namespace {

// Root and the requirement: what the daemon must be, checked before a request goes out and again for
// every reply.
bool trustedHelper(const xpc::PeerCredentials& sender, const std::string& requirement, const SenderCheck& check) {
    // The user id is tested first, and an empty check counts as a refusal.
    return sender.uid == 0 && check && check(sender, requirement);
}

} // namespace

OstrelLegacyConnection::OstrelLegacyConnection(std::string service, std::string requirement)
    : OstrelLegacyConnection(std::move(service), std::move(requirement), rootHelperCheck(),
                             std::filesystem::path(xpc::defaultSocketFolder)) {}

OstrelLegacyConnection::OstrelLegacyConnection(std::string service, std::string requirement, SenderCheck check,
                                               std::filesystem::path folder)
    : requirement_(std::move(requirement)), check_(std::move(check)) {
    xpc::Connection::Options options;
    options.folder = std::move(folder);
    // The check holds copies of the requirement and the function, so it does not depend on this
    // object's members.
    options.peerCheck = [requirement = requirement_, check = check_](const xpc::PeerCredentials& peer) {
        return trustedHelper(peer, requirement, check);
    };
    // Connection events are ignored: failures reach the caller through the replies.
    connection_ = std::make_unique<xpc::Connection>(std::move(service), std::move(options));
}

OstrelLegacyConnection::~OstrelLegacyConnection() { invalidate(); }

void OstrelLegacyConnection::sendAction(const std::string& action, const xpc::Data& payload, Reply reply) {
    if (!connection_ || payload.size() > legacyPayloadLimit) return reply(std::nullopt, std::string(invalidRequestText));
    xpc::Dictionary request{{"version", xpc::Object(std::int64_t{2})},
                            {"action", xpc::Object(action)},
                            {"payload", xpc::Object(payload)}};
    // Catches what the size test cannot, such as an unknown action or a "status" with a non-empty
    // payload.
    if (!validRequest(request)) return reply(std::nullopt, std::string(invalidOperationText));
    connection_->send(request, [requirement = requirement_, check = check_,
                                reply = std::move(reply)](const xpc::Message& message) {
        const xpc::Dictionary* dictionary = message.dictionary();
        const xpc::Object* version = dictionary ? xpc::find(*dictionary, "version") : nullptr;
        // A transport error is no dictionary, so it ends here with the same text as a wrong
        // sender. Replies must carry version 2, although requests may also carry 1.
        if (!validMessage(message, requirement, check) || message.sender.uid != 0 || !version || !version->int64() ||
            *version->int64() != 2)
            return reply(std::nullopt, std::string(unverifiedText));
        // The qualifier is needed because `payload` alone names the parameter of sendAction. The
        // dictionary cannot be null here, as validMessage has passed.
        auto result = ostrel::payload(*dictionary, "result");
        if (!result) return reply(std::nullopt, std::string(invalidResponseText));
        reply(std::move(result), std::nullopt);
    });
}

void OstrelLegacyConnection::invalidate() {
    // Makes a second call harmless, as when the destructor runs after an explicit invalidation.
    if (!connection_) return;
    connection_->invalidate();
    // The null pointer is what sendAction tests to refuse later requests.
    connection_.reset();
}

} // namespace ostrel
