/*
 * Carries named calls as dictionaries over a connection and hands back their results. A call packs
 * selector and argument, the listener unpacks them and runs the handler accepted for that peer,
 * and the result travels back under the request's reply id to be unpacked by the client. Both ends
 * must keep the same three keys.
 */
#include "Platform/XPC/Service.hpp"

namespace ostrel::xpc {
namespace {

Dictionary request(std::string_view selector, std::optional<Data> argument) {
    Dictionary message{{"selector", Object(std::string(selector))}};
    if (argument) message.emplace("argument", Object(std::move(*argument)));
    return message;
}

std::optional<Data> resultOf(const Message& reply) {
    const Dictionary* dictionary = reply.dictionary();
    const Object* result = dictionary ? find(*dictionary, "result") : nullptr;
    if (!result || !result->data()) return std::nullopt;
    return *result->data();
}

} // namespace

std::string describeFailure(std::string_view serviceName, Error error) {
    return "The connection to service named " + std::string(serviceName) +
           (error == Error::interrupted ? " was interrupted." : " was invalidated.");
}

ServiceConnection::ServiceConnection(std::string serviceName, PeerCheck peerCheck, Connection::Options options)
    : serviceName_(serviceName), connection_(std::move(serviceName), [&] {
          // The separate argument replaces any check already in the options, and must be in place
          // before the connection is built, since its constructor connects at once.
          options.peerCheck = std::move(peerCheck);
          return std::move(options);
      }()) {}

void ServiceConnection::setEventHandler(std::function<void(Error)> handler) {
    connection_.setEventHandler(std::move(handler));
}

void ServiceConnection::call(std::string_view selector, std::optional<Data> argument, Reply reply, ErrorHandler onError) {
    // The name is copied into the handler so that it needs nothing from this object when it runs
    // later.
    connection_.send(request(selector, std::move(argument)), [name = serviceName_, reply = std::move(reply),
                                                              onError = std::move(onError)](const Message& message) {
        if (const Error* error = message.error()) return onError(describeFailure(name, *error));
        auto result = resultOf(message);
        if (!result) return onError("The reply from service named " + name + " was invalid.");
        reply(std::move(*result));
    });
}

std::optional<Data> ServiceConnection::callSync(std::string_view selector, std::optional<Data> argument,
                                                std::chrono::milliseconds timeout) {
    auto message = connection_.sendSync(request(selector, std::move(argument)), timeout);
    // A time-out and a malformed reply look alike to the caller.
    if (!message) return std::nullopt;
    return resultOf(*message);
}

void ServiceConnection::invalidate() { connection_.invalidate(); }

ServiceListener::ServiceListener(std::string serviceName, Listener::Options options, Accept accept)
    : listener_(std::move(serviceName), std::move(options), [accept = std::move(accept)](std::shared_ptr<Peer> peer) {
          auto handler = accept(peer->credentials());
          if (!handler) return peer->cancel();
          // The handler holds the peer weakly: the listener owns it while it is connected.
          peer->setEventHandler([weak = std::weak_ptr<Peer>(peer), serve = std::move(*handler)](const Message& message) {
              auto self = weak.lock();
              const Dictionary* dictionary = message.dictionary();
              if (!self || !dictionary) return;
              const Object* selector = find(*dictionary, "selector");
              const Object* argument = find(*dictionary, "argument");
              // An argument may be missing but not of another type, and a message without a reply
              // id leaves nothing to answer.
              if (!selector || !selector->string() || (argument && !argument->data()) || message.replyId == 0)
                  return self->cancel(); // not a request of this protocol
              std::optional<Data> data;
              if (argument) data = *argument->data();
              // The message is copied for its reply id, so the answer may come later; once the
              // peer is gone it is dropped. The peer's next frame is not taken up until this reply
              // has been sent, so a handler that never answers holds up its own connection.
              serve(*selector->string(), std::move(data), [weak, message](Data result) {
                  if (auto live = weak.lock()) live->reply(message, Dictionary{{"result", Object(std::move(result))}});
              });
          });
      }) {}

} // namespace ostrel::xpc
