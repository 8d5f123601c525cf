#pragma once

// Services reached by name over Unix-domain sockets: the stand-in for Mach services.
//
// Every service listens on one socket, "<folder>/<service name>", in one root-owned folder that only root
// can write (so only root can publish a service) and whose sockets every user may connect to. Clients
// check every folder on the way to it. A message is one frame: a 16-byte header (body length, kind,
// request id; little-endian) and a body that is one encoded dictionary. The length is checked against
// the reader's limit before anything is allocated. A request that expects a reply gets exactly one: the
// peer's reply, or an error in its place.
//
// Both ends learn who is at the other end from the kernel and judge it with a `PeerCheck`. A client
// judges the service (SO_PEERCRED) before it sends a byte. A listener judges the connecting process
// before it reads a frame, and then the process that sent each message: the kernel attaches the
// sender's credentials to every message (SCM_CREDENTIALS), so a child that inherited the socket, or a
// process it was handed to, is judged as itself. A peer whose message fails the check is cut off.
// Judging runs on threads of its own, one per judgement in progress, never on the accepting thread.
//
// The listener speaks first. Once the connecting process has passed, it is sent a greeting that
// carries a fresh random nonce, and the client sends nothing before it has read it: its first frame
// returns the nonce, and only then is the peer handed to the connection handler. A message carries
// no more than a process id, so bytes written before the greeting might have come from the program
// the process ran before it exec'd the one judged; a peer that wrote any, that answers with another
// nonce or from another process, or that does not answer within the listener's connect time-out, is
// cut off like a refused one.
//
// A listener holds at most one message of each peer: the next is read from the socket only once the
// reply to the last was written (or, for a message that expects none, once its handler ran). A peer
// that leaves its replies unread is cut off when its socket buffer is full; the number of peers is
// bounded, and connections beyond it wait in the system's backlog.
//
// Threads: each `Connection` and each `Listener` has one I/O thread. Replies, peer events and messages
// are delivered on a target queue (by default `deliveryQueue()`, one serial queue for the process).
// Every public method may be called from any thread; the state of each object is guarded by its mutex.

#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/XPC/Object.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ostrel::xpc {

// The folder of every service socket.
inline constexpr std::string_view defaultSocketFolder = "/var/run/com.morvatek.ostrel.xpc";

// The largest frame body either end reads.
inline constexpr std::size_t maxBody = 256 * 1024;

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0; // effective user id
    gid_t gid = 0;

    bool operator==(const PeerCredentials&) const = default;
};

// Decides whether the process at the other end may be talked to.
using PeerCheck = std::function<bool(const PeerCredentials&)>;

// What arrives in place of a message or reply when the connection fails.
enum class Error {
    interrupted, // the other end went away or broke the protocol
    invalid,     // the connection was cancelled, never connected, or its peer was refused
};
std::string_view describe(Error error);

// One received message, or an error in its place, with the credentials of the process that sent it.
struct Message {
    std::variant<Dictionary, Error> content;
    PeerCredentials sender;
    std::uint64_t replyId = 0; // non-zero when the sender waits for a reply

    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&content); }
    const Error* error() const { return std::get_if<Error>(&content); }
};

// The queue on which connections and listeners deliver by default.
dispatch::Queue& deliveryQueue();

// The client side of a connection to a named service. Connects at construction; a connection that
// could not be made, or whose peer failed the check, stays invalid and fails every send.
struct ConnectionOptions {
    std::filesystem::path folder = std::filesystem::path(defaultSocketFolder);
    PeerCheck peerCheck;               // none: any peer
    dispatch::Queue* target = nullptr; // none: deliveryQueue()
    // A service that stops reading cannot hold a sender for longer than this.
    std::chrono::milliseconds sendTimeout{2000};
    // How long connecting waits while the service's backlog is full.
    std::chrono::milliseconds connectTimeout{2000};
};

class Connection {
public:
    using Options = ConnectionOptions;

    using ReplyHandler = std::function<void(const Message&)>;

    explicit Connection(std::string serviceName, Options options = Options());
    Connection(std::string serviceName, std::filesystem::path folder);
    // Invalidates, and waits until the last reply has been delivered (unless called on the target queue).
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called once, on the target queue, when the connection fails or is invalidated.
    void setEventHandler(std::function<void(Error)> handler);

    // Sends a message and calls `reply` exactly once on the target queue: with the reply, or with an error.
    void send(const Dictionary& message, ReplyHandler reply);
    // Sends and waits at most `timeout` for the reply (or the error); nothing when the time ran out.
    // Safe on any thread, the target queue included: the reply is handed over without it.
    std::optional<Message> sendSync(const Dictionary& message, std::chrono::milliseconds timeout);

    // Fails every request in flight with Error::invalid and every later send at once.
    void invalidate();

    // The peer, once connected.
    std::optional<PeerCredentials> peer() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// One accepted client of a listener. Held by the listener while connected; the handlers may keep it.
class Peer {
public:
    // Messages and the final error, on the listener's target queue. Set it in the listener's
    // connection handler: the peer's messages are queued behind that call.
    void setEventHandler(std::function<void(const Message&)> handler);
    const PeerCredentials& credentials() const { return credentials_; }
    // Answers `request`; false when the peer is gone, the request expects no reply or was answered
    // already, or the reply cannot be sent (a peer that does not read its replies is cut off). Once
    // answered, the peer's next message is read.
    bool reply(const Message& request, const Dictionary& reply);
    // Ends the connection; the handler then receives Error::invalid.
    void cancel();

    struct State;
    Peer(std::shared_ptr<State> state, PeerCredentials credentials)
        : state_(std::move(state)), credentials_(credentials) {}

private:
    std::shared_ptr<State> state_;
    PeerCredentials credentials_;
};

// Listens on a named service. Each connecting peer is checked first; a refused peer is closed before
// anything is read from it. The sender of every message is checked again before it is handed on.
struct ListenerOptions {
    std::filesystem::path folder = std::filesystem::path(defaultSocketFolder);
    PeerCheck peerCheck;               // none: any peer
    dispatch::Queue* target = nullptr; // none: deliveryQueue()
    std::size_t maxPeers = 512;        // connected, being judged or greeted; more wait in the backlog
    std::size_t maxMessageBody = maxBody;
    // A connection that has not answered its greeting within this time is cut off (the time a
    // client's connecting may take).
    std::chrono::milliseconds connectTimeout{2000};
};

class Listener {
public:
    using Options = ListenerOptions;

    using ConnectionHandler = std::function<void(std::shared_ptr<Peer>)>;

    // Creates the folder if needed, publishes the socket and starts listening. Throws
    // std::system_error when the folder is not safe or the socket cannot be published.
    Listener(std::string serviceName, Options options, ConnectionHandler onConnection);
    // Stops listening, closes every peer, removes the socket, and waits until the peers' last events
    // have been delivered (unless called on the target queue).
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::filesystem::path& socketPath() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace ostrel::xpc
