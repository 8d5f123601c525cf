#include "CLegacyIPC/OstrelLegacyServe.hpp"

#include <sys/random.h>

#include <utility>

namespace ostrel {
namespace {

void attachPeer(const std::shared_ptr<xpc::Peer>& peer, const std::string& peerId, const LegacyRequestHandler& request,
                const LegacyDisconnectHandler& disconnect) {
    std::weak_ptr<xpc::Peer> weakPeer = peer;
    peer->setEventHandler([weakPeer, peerId, request, disconnect](const xpc::Message& message) {
        std::shared_ptr<xpc::Peer> current = weakPeer.lock();
        if (message.error()) {
            disconnect(peerId);
            return;
        }
        if (!current) return;
        // The listener has judged the process that sent this very message against the requirement
        // before handing it on (and cut the peer off when it failed), off this queue.
        if (!message.dictionary() || !validRequest(*message.dictionary())) {
            current->cancel();
            return;
        }
        std::optional<xpc::Data> data = payload(*message.dictionary(), "payload");
        if (!data) {
            current->cancel();
            return;
        }
        const std::string action = *xpc::find(*message.dictionary(), "action")->string();
        // A message that waits for no answer has no reply dictionary to fill.
        if (message.replyId == 0) {
            current->cancel();
            return;
        }
        request(peerId, action, std::move(*data), [weakPeer, message](xpc::Data result) {
            std::shared_ptr<xpc::Peer> target = weakPeer.lock();
            if (!target) return;
            if (result.size() > legacyPayloadLimit) {
                target->cancel();
                return;
            }
            xpc::Dictionary reply{{"version", xpc::Object(std::int64_t{2})}, {"result", xpc::Object(std::move(result))}};
            target->reply(message, reply);
        });
    });
}

} // namespace

Uuid randomUuid() {
    Uuid::Bytes bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t count = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (count > 0) filled += static_cast<std::size_t>(count);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::shared_ptr<xpc::Listener> OstrelLegacyServe(const std::string& serviceName, const std::string& requirement,
                                                 LegacyRequestHandler request, LegacyDisconnectHandler disconnect,
                                                 LegacyServeOptions options) {
    xpc::Listener::Options listenerOptions;
    listenerOptions.folder = options.folder;
    listenerOptions.target = options.target;
    // The largest valid request is a payload of the limit and a few keys; anything longer is refused
    // before it is buffered.
    listenerOptions.maxMessageBody = legacyPayloadLimit + 4096;
    // A peer that does not meet the requirement is refused before any of its messages is decoded, and
    // every message is judged by its own sender before it reaches attachPeer.
    SenderCheck senderCheck = std::move(options.senderCheck);
    listenerOptions.peerCheck = [senderCheck, requirement](const xpc::PeerCredentials& peer) {
        return senderCheck && senderCheck(peer, requirement);
    };
    return std::make_shared<xpc::Listener>(serviceName, std::move(listenerOptions),
                                           [request = std::move(request),
                                            disconnect = std::move(disconnect)](std::shared_ptr<xpc::Peer> peer) {
                                               attachPeer(peer, randomUuid().uuidString(), request, disconnect);
                                           });
}

} // namespace ostrel
