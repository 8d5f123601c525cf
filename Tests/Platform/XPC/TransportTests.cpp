/*
 * Exercises the socket transport end to end: mostly a listener and its clients share the test
 * process and meet through a socket file in a private folder. Handlers put what they see into
 * inboxes, and the test bodies take from these under a time limit, which is how results cross from
 * other threads. Well-behaved clients use Connection or ServiceConnection, while those that break
 * the protocol write hand-made frames to a plain socket. Children are forked where the sending
 * process or its program must differ. Refusals are awaited first, as an ended event, an error
 * reply or the end of the socket, before a test checks that nothing was received.
 */
#include "Platform/XPC/Frame.hpp"
#include "Platform/XPC/Requirement.hpp"
#include "Platform/XPC/Service.hpp"
#include "TestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace ostrel::xpc;
using namespace ostrel::xpc::testing;
using namespace std::chrono_literals;

namespace {

// A listener that answers every request with {"echo": <its "value">}, or holds it when asked to.
struct EchoService {
    SocketFolder folder;
    // Filled before the handler decides whether to answer, so an entry shows that a request
    // arrived, not that it got a reply.
    Inbox<Message> received; // messages
    Inbox<Error> ended;      // the final event of each peer
    Inbox<PeerCredentials> peers;
    std::atomic<bool> hold{false};
    // Owning references: the handler itself keeps only a weak one, so these keep a peer alive
    // while its request stays unanswered.
    std::vector<std::shared_ptr<Peer>> held;
    // Declared last so that it is destroyed first, while the inboxes its handlers write to and the
    // folder its socket lies in still exist.
    std::unique_ptr<Listener> listener;

    // The folder and peerCheck set in the given options are overwritten; the other settings, such
    // as maxPeers and connectTimeout, go through as the caller set them.
    explicit EchoService(PeerCheck check = {}, ListenerOptions options = {}) {
        options.folder = folder.path;
        options.peerCheck = std::move(check);
        listener = std::make_unique<Listener>("com.example.echo", options, [this](std::shared_ptr<Peer> peer) {
            peers.put(peer->credentials());
            // The weak pointer keeps the peer from owning itself through its own handler.
            peer->setEventHandler([this, weak = std::weak_ptr<Peer>(peer)](const Message& message) {
                // Errors leave here, so the code below can dereference the dictionary without
                // testing it.
                if (message.error()) return ended.put(*message.error());
                received.put(message);
                auto self = weak.lock();
                if (!self) return;
                // Returns without a reply, which leaves the request in flight for as long as the
                // test wants.
                if (hold) return held.push_back(self);
                // A request with no "value" is answered with "none" instead of being left hanging.
                const Object* value = find(*message.dictionary(), "value");
                self->reply(message, Dictionary{{"echo", value ? *value : Object("none")}});
            });
        });
    }

    // Uses the service's own folder, so the same name leads to the same socket. The check given
    // here is the client's judgement of the service, separate from the service's judgement of its
    // clients.
    ConnectionOptions clientOptions(PeerCheck check = {}) const {
        ConnectionOptions options;
        options.folder = folder.path;
        options.peerCheck = std::move(check);
        return options;
    }
};

// Null both for an error reply and for a dictionary without "echo", so tests check it before
// dereferencing.
const Object* echoOf(const Message& reply) { return reply.dictionary() ? find(*reply.dictionary(), "echo") : nullptr; }

// A client without the transport: a plain socket connected to the service, which has answered the
// greeting unless told not to.
int rawConnect(const std::filesystem::path& socket, bool greeted = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminating zero; the zeroed address supplies it, which needs a path shorter
    // than sun_path. The folder name under /tmp is kept short enough for that.
    socket.string().copy(address.sun_path, socket.string().size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Without this step the greeting is left unread on the socket, for the caller to answer, spoil
    // or ignore.
    if (greeted) {
        EXPECT_TRUE(frame::answerGreeting(fd, 10s));
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end the
// whole test program. A partial write counts as failure too.
bool sendAll(int fd, const Data& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

} // namespace

TEST(Transport, RequestsGetTheirOwnRepliesInOrder) {
    EchoService service;
    Connection connection("com.example.echo", service.clientOptions());
    Inbox<std::pair<int, Message>> replies;
    // All twenty requests are sent before the first reply is taken, so they queue up. The index is
    // captured by value, because the loop variable has moved on when the callback runs.
    for (int i = 0; i < 20; ++i)
        connection.send(Dictionary{{"value", i}}, [&, i](const Message& reply) { replies.put({i, reply}); });
    for (int i = 0; i < 20; ++i) {
        auto reply = replies.take();
        ASSERT_TRUE(reply);
        // The index comes from the callback and the echo from the service, so both kinds of mix-up
        // show: the eighth entry must carry index 7 and also echo 7.
        EXPECT_EQ(reply->first, i);
        ASSERT_NE(echoOf(reply->second), nullptr);
        EXPECT_EQ(*echoOf(reply->second), Object(i));
        // Client and service are the same process here, so the reply's sender is the test itself.
        EXPECT_EQ(reply->second.sender.pid, ::getpid());
    }
    auto peer = service.peers.take();
    ASSERT_TRUE(peer);
    EXPECT_EQ(*peer, (PeerCredentials{::getpid(), ::geteuid(), ::getegid()}));
    auto sync = connection.sendSync(Dictionary{{"value", "sync"}}, ostrel::testing::settleLimit);
    ASSERT_TRUE(sync && echoOf(*sync));
    EXPECT_EQ(*echoOf(*sync), Object("sync"));
}

TEST(Transport, PeersFailingTheCheckAreRefusedBeforeAnyMessage) {
    {
        EchoService service([](const PeerCredentials&) { return false; });
        Connection connection("com.example.echo", service.clientOptions());
        Inbox<Message> replies;
        connection.send(Dictionary{{"value", 1}}, [&](const Message& reply) { replies.put(reply); });
        auto reply = replies.take();
        // Waiting for the error first gives the service time to decide; counts read earlier would
        // be zero in any case.
        ASSERT_TRUE(reply && reply->error());
        EXPECT_EQ(service.peers.size(), 0u) << "the listener never accepted the client";
        EXPECT_EQ(service.received.size(), 0u);
    }
    {
        EchoService service;
        std::optional<PeerCredentials> judged;
        Connection connection("com.example.echo", service.clientOptions([&](const PeerCredentials& peer) {
            judged = peer;
            return false;
        }));
        // Relies on the client's check having run by the time the constructor returns, since no
        // message has been sent yet.
        EXPECT_EQ(judged->pid, ::getpid());
        auto reply = connection.sendSync(Dictionary{{"value", 1}}, ostrel::testing::settleLimit);
        ASSERT_TRUE(reply && reply->error());
        EXPECT_EQ(*reply->error(), Error::invalid);
        // Nothing can signal that a message did not arrive, so a stray one is given a moment to
        // show up before the count is read.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(service.received.size(), 0u) << "nothing was sent to the refused service";
    }
}

TEST(Transport, RealCodeSignatureCheckRefusesAnUnsignedPeer) {
    SocketFolder trust; // an empty trust store: no maker is trusted
    EchoService service(requirementCheck("anchor apple generic and certificate leaf[subject.OU] = \"9XW4KTQ2ZN\" and "
                                         "identifier \"com.morvatek.kaltro.development\"",
                                         ostrel::codesigning::TrustStore(trust.path)));
    Connection connection("com.example.echo", service.clientOptions());
    auto reply = connection.sendSync(Dictionary{{"value", 1}}, ostrel::testing::settleLimit);
    ASSERT_TRUE(reply && reply->error());
    EXPECT_EQ(service.received.size(), 0u);
    // Text that does not parse as a requirement must count as not met, and must do so without
    // throwing.
    EXPECT_FALSE(meetsRequirement(::getpid(), "not a requirement", ostrel::codesigning::TrustStore(trust.path)));
}

TEST(Transport, InvalidationFailsWhatIsInFlightAndEverythingAfter) {
    EchoService service;
    // Keeps the first request unanswered, so that it is surely in flight when the connection is
    // invalidated.
    service.hold = true;
    Connection connection("com.example.echo", service.clientOptions());
    Inbox<Error> events;
    connection.setEventHandler([&](Error error) { events.put(error); });
    Inbox<Message> replies;
    connection.send(Dictionary{{"value", 1}}, [&](const Message& reply) { replies.put(reply); });
    // Without this wait, invalidate could overtake the request and the test would cover only the
    // unsent case.
    ASSERT_TRUE(service.received.take()) << "the request reached the service";
    connection.invalidate();
    auto inFlight = replies.take();
    ASSERT_TRUE(inFlight && inFlight->error());
    EXPECT_EQ(*inFlight->error(), Error::invalid);
    // A send after invalidation still calls its reply handler, with an error, so callers are not
    // left waiting.
    connection.send(Dictionary{{"value", 2}}, [&](const Message& reply) { replies.put(reply); });
    auto later = replies.take();
    ASSERT_TRUE(later && later->error());
    EXPECT_EQ(events.take(), Error::invalid);
    EXPECT_FALSE(events.take(100ms)) << "the event comes once";
}

TEST(Transport, ServiceGoingAwayInterruptsAndSyncCallsAreBounded) {
    auto service = std::make_unique<EchoService>();
    service->hold = true;
    Connection connection("com.example.echo", service->clientOptions());
    auto start = std::chrono::steady_clock::now();
    // Running out of time gives an empty result, which differs from an error reply: the connection
    // is still usable and the request still unanswered at the service.
    EXPECT_FALSE(connection.sendSync(Dictionary{{"value", 1}}, 100ms)) << "no answer within the bound";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    Inbox<Message> replies;
    connection.send(Dictionary{{"value", 2}}, [&](const Message& reply) { replies.put(reply); });
    // This entry is value 1, whose caller gave up after 100ms. The service never answered it, so
    // value 2 stays unread and the next take comes back empty.
    ASSERT_TRUE(service->received.take());
    EXPECT_FALSE(service->received.take(200ms)) << "the next request waits until the last one is answered";
    // Drops the test's references to the peers first, so that nothing outside the service keeps
    // them alive when it goes.
    service->held.clear();
    service.reset();
    auto reply = replies.take();
    ASSERT_TRUE(reply && reply->error());
    // Losing the service reads as interrupted, whereas a client that invalidates its own
    // connection or refuses the service gets invalid.
    EXPECT_EQ(*reply->error(), Error::interrupted);
}

TEST(Transport, OversizedOrMalformedFramesCutThePeerOff) {
    EchoService service;
    // Connects and greets properly, sends the given bytes, then returns what recv reports. The
    // result 0 is an orderly end; an error would be -1 and a byte sent back 1.
    auto rawClient = [&](const Data& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        auto path = service.listener->socketPath().string();
        path.copy(address.sun_path, path.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(frame::answerGreeting(fd, 10s));
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        char byte;
        ssize_t got = ::recv(fd, &byte, 1, 0); // the listener closes the connection
        ::close(fd);
        return got;
    };
    // Only a header is sent, with no body behind it, so the cut-off has to come from the announced
    // length alone and not from reading that much.
    Data huge = frame::make(frame::request, 1, {});
    huge[0] = 0x01; // announces maxBody + 1 bytes
    huge[1] = 0x00;
    huge[2] = 0x04;
    EXPECT_EQ(rawClient(huge), 0);
    EXPECT_EQ(rawClient(frame::make(frame::request, 1, Data{7, 0, 0, 0, 9})), 0) << "a body that does not decode";
    // This body decodes well but holds a string, and a message must be a dictionary.
    EXPECT_EQ(rawClient(frame::make(frame::request, 1, encode(Object("not a dictionary")))), 0);
    // One ended event for each of the three clients; taking them all first makes the count below
    // meaningful.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(service.ended.take());
    EXPECT_EQ(service.received.size(), 0u) << "no message was handed on";
}

TEST(Transport, SocketFolderMustBeProtected) {
    SocketFolder folder;
    ::chmod(folder.path.c_str(), 0777);
    ListenerOptions options;
    options.folder = folder.path;
    // With mode 0777 other users could swap the socket file, so the listener refuses to start
    // there.
    EXPECT_THROW(Listener("com.example.open", options, [](std::shared_ptr<Peer>) {}), std::system_error);
    ::chmod(folder.path.c_str(), 0755);
    // The folder is acceptable now, so it is the name that makes this throw: it would put the
    // socket outside the folder.
    EXPECT_THROW(Listener("../escape", options, [](std::shared_ptr<Peer>) {}), std::system_error);
    Listener first("com.example.once", options, [](std::shared_ptr<Peer>) {});
    EXPECT_EQ(::access((folder.path / "com.example.once").c_str(), F_OK), 0);
    EXPECT_THROW(Listener("com.example.once", options, [](std::shared_ptr<Peer>) {}), std::system_error)
        << "a live service is not taken over";
    ::chmod(folder.path.c_str(), 0777);
    // For a client the refusal shows as a connection without a peer, not as an exception.
    EXPECT_FALSE(Connection("com.example.once", folder.path).peer()) << "clients refuse an open folder too";
}

TEST(Service, CallsReachTheAcceptedEndpoint) {
    SocketFolder folder;
    ListenerOptions options;
    options.folder = folder.path;
    std::atomic<int> accepted{0};
    ServiceListener listener("com.example.service", options,
                             [&](const PeerCredentials&) -> std::optional<ServiceListener::RequestHandler> {
                                 // The counter gives 0 to the first connection, which gets a
                                 // handler, and 1 to the next, which gets none and is refused.
                                 if (accepted++ > 0) return std::nullopt; // only the first connection is served
                                 return [](const std::string& selector, std::optional<Data> argument,
                                           ServiceListener::Reply reply) {
                                     // The answer is the selector's bytes followed by those of the
                                     // argument, so one comparison shows that both arrived:
                                     // "apply:withReply:" with "!" gives "apply:withReply:!".
                                     Data out(selector.begin(), selector.end());
                                     if (argument) out.insert(out.end(), argument->begin(), argument->end());
                                     reply(out);
                                 };
                             });
    ConnectionOptions clientOptions;
    clientOptions.folder = folder.path;
    ServiceConnection connection("com.example.service", {}, clientOptions);
    Inbox<Data> results;
    connection.call(
        "apply:withReply:", Data{'!'}, [&](Data result) { results.put(result); }, [](std::string) {});
    auto result = results.take();
    ASSERT_TRUE(result);
    EXPECT_EQ(std::string(result->begin(), result->end()), "apply:withReply:!");
    EXPECT_EQ(connection.callSync("statusWithReply:", std::nullopt, ostrel::testing::settleLimit),
              (Data{'s', 't', 'a', 't', 'u', 's', 'W', 'i', 't', 'h', 'R', 'e', 'p', 'l', 'y', ':'}));

    ServiceConnection refused("com.example.service", {}, clientOptions);
    Inbox<std::string> errors;
    refused.call(
        "statusWithReply:", std::nullopt, [](Data) { ADD_FAILURE() << "refused connection replied"; },
        [&](std::string text) { errors.put(text); });
    auto error = errors.take();
    ASSERT_TRUE(error);
    // Interrupted when the refusal comes while the call is on its way, invalid when it came before.
    EXPECT_EQ(error->rfind("The connection to service named com.example.service was ", 0), 0u) << *error;
}

TEST(Transport, AFullBacklogIsWaitedOutOnlyWithinTheConnectTimeOut) {
    SocketFolder folder;
    auto path = (folder.path / "com.example.frozen").string();
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 0), 0); // never accepts, like a stopped daemon
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that connect fails at once when the backlog is full instead of hanging
        // the test.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        waiting.push_back(fd);
        // The failed descriptor is already in the list, so it is closed with the others later on.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break; // backlog full
    }
    ConnectionOptions options;
    options.folder = folder.path;
    options.connectTimeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    Connection connection("com.example.frozen", options);
    // The constructor itself does the waiting: it must give up near 300ms and not hang on a server
    // that never accepts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(connection.peer());
    auto reply = connection.sendSync(Dictionary{{"value", 1}}, 1s);
    ASSERT_TRUE(reply && reply->error());

    // Room in the backlog while the client waits: it connects.
    std::thread freeing([&] {
        std::this_thread::sleep_for(200ms);
        // Closing the client ends does not free their places; the accept loop below takes them off
        // the queue. The server is made non-blocking so that this loop ends when the queue is
        // empty.
        for (int fd : waiting) ::close(fd);
        ::fcntl(server, F_SETFL, O_NONBLOCK);
        for (int fd; (fd = ::accept(server, nullptr, nullptr)) >= 0;) ::close(fd);
    });
    options.connectTimeout = 5s;
    Connection patient("com.example.frozen", options);
    freeing.join();
    // This server never sends a greeting, so having a peer here shows that the socket connected,
    // not that the client was admitted.
    EXPECT_TRUE(patient.peer());
    ::close(server);
}

TEST(Transport, EveryMessageIsJudgedByTheProcessThatSentIt) {
    // Taken before any fork, so the check compares senders with the parent even when a child is
    // speaking.
    const pid_t self = ::getpid();
    EchoService service([self](const PeerCredentials& sender) { return sender.pid == self; });
    int fd = rawConnect(service.listener->socketPath());
    ASSERT_TRUE(sendAll(fd, frame::make(frame::request, 1, encode(Object(Dictionary{{"value", 1}})))));
    auto first = service.received.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sender.pid, self);

    // A child that inherited the connection speaks as itself, and is refused.
    pid_t child = ::fork();
    // The child leaves through _exit in either case, so it does not run the parent's destructors,
    // which would remove the socket folder, or carry on with the tests.
    if (child == 0) {
        bool sent = sendAll(fd, frame::make(frame::request, 2, encode(Object(Dictionary{{"value", 2}}))));
        ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Zero means the child did send its whole frame, so the missing message was refused and not
    // lost on the way.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(service.ended.take()) << "the peer is cut off";
    EXPECT_EQ(service.received.size(), 1u) << "the child's message was never handed on";
    ::close(fd);

    // Half a frame from one process completed by another is refused too.
    fd = rawConnect(service.listener->socketPath());
    Data request = frame::make(frame::request, 3, encode(Object(Dictionary{{"value", 3}})));
    ASSERT_TRUE(sendAll(fd, Data(request.begin(), request.begin() + 8)));
    // Lets the service read the first 8 bytes on their own, so that the frame is truly split
    // between two senders.
    std::this_thread::sleep_for(50ms);
    child = ::fork();
    if (child == 0) ::_exit(sendAll(fd, Data(request.begin() + 8, request.end())) ? 0 : 1);
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(service.ended.take());
    // Still the one message from the first connection; neither the child's frame nor the shared
    // one added to it.
    EXPECT_EQ(service.received.size(), 1u);
    ::close(fd);
}

TEST(Transport, AProcessThatRanAnotherProgramSinceItConnectedIsRefused) {
    // Accepts everybody, so the refusal below cannot come from the check and has to come from the
    // change of program.
    EchoService service([](const PeerCredentials&) { return true; });
    SocketFolder scratch;
    // The request lies in a file because the program that sends it is cat, which can only copy
    // bytes made beforehand.
    std::string request = (scratch.path / "request").string();
    Data bytes = frame::make(frame::request, 1, encode(Object(Dictionary{{"value", 1}})));
    std::ofstream(request, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The first pipe holds the child back until the test has seen it admitted. The second becomes
    // its standard input, so cat stays alive until the test closes the write end; the child closes
    // its own copy, or it would never see the end of input.
    int go[2], hold[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(hold), 0);
    // Everything the child needs is made before it exists: it only makes system calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socketPath = service.listener->socketPath().string();
    socketPath.copy(address.sun_path, socketPath.size());
    // Copies the request to descriptor 3, the connection, then goes on to read standard input,
    // which keeps the process running. Using exec makes cat replace the shell, so the process id
    // stays the same throughout.
    std::string script = "exec cat " + request + " - >&3";
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        char byte;
        // The greeting is answered by returning its frame as it came.
        std::uint8_t greeting[frame::headerSize + frame::nonceSize];
        // Each step must succeed in turn. The last one blocks on the pipe, so the program changes
        // only after the service has admitted the peer.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::recv(fd, greeting, sizeof greeting, MSG_WAITALL) != sizeof greeting ||
            ::send(fd, greeting, sizeof greeting, 0) != sizeof greeting || ::read(go[0], &byte, 1) != 1)
            ::_exit(1);
        // The same process, with its connection, running another program that sends and stays.
        ::dup2(fd, 3);
        ::dup2(hold[0], 0);
        ::close(hold[1]);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(service.peers.take()) << "admitted as the program it ran when it connected";
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    EXPECT_TRUE(service.ended.take());
    EXPECT_EQ(service.received.size(), 0u);
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {go[0], go[1], hold[0]}) ::close(fd);
}

TEST(Transport, APeerHasOneMessageInFlightAndIsCutOffWhenItLeavesRepliesUnread) {
    EchoService service;
    int fd = rawConnect(service.listener->socketPath());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The echo sends the thousand characters back, so replies fill the socket about as fast as
    // requests do. This client never reads them.
    Data request = frame::make(frame::request, 1, encode(Object(Dictionary{{"value", std::string(1000, 'x')}})));
    std::size_t written = 0;
    for (int i = 0; i < 20000; ++i) {
        ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // EAGAIN only means that the socket is full for now, so the loop pauses and tries again.
        // Another error means the connection is gone, and a partial write stops the loop because
        // the next request would start in the middle of a frame.
        if (sent < 0 && errno != EAGAIN) break; // cut off
        if (sent < 0) std::this_thread::sleep_for(1ms);
        else if (sent != static_cast<ssize_t>(request.size())) break;
        else ++written;
    }
    EXPECT_TRUE(service.ended.take()) << "cut off once its replies fill the socket";
    // Whole requests written but not yet read were still waiting in the socket, so the service
    // must have received fewer than the client wrote.
    EXPECT_LT(service.received.size(), written) << "requests are read only as they are answered";
    ::close(fd);
}

TEST(Transport, ASlowJudgementHoldsNeitherTheListenerNorOtherPeers) {
    // These are captured by reference in the check, so they are declared before the service and
    // outlive it.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> calls{0};
    Inbox<bool> held;
    EchoService service([&](const PeerCredentials&) {
        // Only the first judgement sees 0 and is held; later ones pass at once.
        if (calls++ > 0) return true;
        held.put(true);
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; }); // the first judgement takes its time
        return true;
    });
    ConnectionOptions options = service.clientOptions();
    Connection slow("com.example.echo", options);
    Inbox<Message> slowReply;
    slow.send(Dictionary{{"value", "slow"}}, [&](const Message& reply) { slowReply.put(reply); });
    // The second client must not start earlier, or its judgement might be the first one and be
    // held instead.
    ASSERT_TRUE(held.take()) << "the first connection's judgement is the one held";
    Connection quick("com.example.echo", options);
    auto reply = quick.sendSync(Dictionary{{"value", "quick"}}, ostrel::testing::settleLimit);
    ASSERT_TRUE(reply && echoOf(*reply)) << "served while the first peer is still judged";
    EXPECT_FALSE(slowReply.take(50ms));
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the waiting thread cannot miss the change between testing the
        // flag and going to sleep.
        release = true;
    }
    released.notify_all();
    auto late = slowReply.take();
    ASSERT_TRUE(late && echoOf(*late));
    EXPECT_EQ(*echoOf(*late), Object("slow"));
}

TEST(Transport, PeersBeyondTheLimitWaitInTheBacklog) {
    SocketFolder folder;
    ListenerOptions options;
    options.folder = folder.path;
    options.maxPeers = 1;
    // Keeps the peers alive after their clients leave, so a place must become free when the
    // connection ends, not when the Peer object is destroyed.
    std::vector<std::shared_ptr<Peer>> accepted;
    std::mutex mutex;
    Listener listener("com.example.one", options, [&](std::shared_ptr<Peer> peer) {
        peer->setEventHandler([weak = std::weak_ptr<Peer>(peer)](const Message& message) {
            if (auto self = weak.lock(); self && message.dictionary()) self->reply(message, Dictionary{});
        });
        std::lock_guard lock(mutex);
        accepted.push_back(peer);
    });
    ConnectionOptions clientOptions;
    clientOptions.folder = folder.path;
    auto first = std::make_unique<Connection>("com.example.one", clientOptions);
    // A full round trip, because connecting alone would not show that the listener had accepted
    // this client and given it the only place.
    ASSERT_TRUE(first->sendSync(Dictionary{}, ostrel::testing::settleLimit));
    Connection second("com.example.one", clientOptions);
    // Empty means out of time, not an error: the second client is kept waiting, neither refused
    // nor served.
    EXPECT_FALSE(second.sendSync(Dictionary{}, 200ms)) << "not served while the first holds the only place";
    first.reset();
    auto reply = second.sendSync(Dictionary{}, ostrel::testing::settleLimit);
    EXPECT_TRUE(reply && reply->dictionary()) << "served once the first has left";
}

namespace {

// Holds every judgement until opened, as a busy listener would.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // The returned check points back to this gate, so the gate must outlive the listener using it.
    // Once opened it stays open, and later judgements pass straight through.
    PeerCheck check() {
        return [this](const PeerCredentials&) {
            std::unique_lock lock(mutex);
            opened.wait(lock, [&] { return open; });
            return true;
        };
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// Whether the listener ends the connection without answering: everything it sends until then is
// read and dropped (the greeting), but a reply means the peer was served.
bool cutOff(int fd, std::chrono::milliseconds limit = 10s) {
    frame::Reader reader;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buffer[4096];
    for (;;) {
        // Rounded up, so that 0.4ms left becomes a poll of 1ms; rounding down would give 0 and end
        // the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // An orderly end and a reset both count as cut off; running out of time, above, does not.
        if (got <= 0) return true;
        reader.append(buffer, static_cast<std::size_t>(got));
        // One read can bring several frames or part of one. The reader keeps the unfinished rest
        // for the next round, and complete frames other than replies are skipped.
        for (frame::Frame frame; reader.next(frame) == frame::Reader::Status::frame;)
            if (frame.kind == frame::reply) return false;
    }
}

// An answer looks just like the greeting it responds to: the same kind, with the nonce as its
// body.
Data answerFrame(const Data& nonce) { return frame::make(frame::greeting, 0, nonce); }
Data requestFrame(int value) { return frame::make(frame::request, 1, encode(Object(Dictionary{{"value", value}}))); }
// Lets several frames go out in a single write, so that the later ones are already waiting when
// the first is handled.
Data joined(std::initializer_list<Data> parts) {
    Data all;
    for (const Data& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What a process runs, as the kernel names it; empty once it is gone.
std::string programOf(pid_t pid) {
    // The error code overload does not throw, so a process that has just ended gives an empty
    // name.
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Everything read from `fd` until its end, within `limit`.
std::string readToEnd(int fd, std::chrono::milliseconds limit = 20s) {
    // Also returned as it stands when time runs out or a read fails, so the caller cannot tell
    // these from a normal end.
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return all;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

TEST(Handshake, AClientSpeaksOnlyWithTheNonceOfItsOwnGreeting) {
    // Each client gets the socket and a way to let the listener go on (when it is held while the
    // client starts); `open` is called once what the client sends first has reached the socket.
    using Client = std::function<void(int fd, const std::filesystem::path& socket, const std::function<void()>& open)>;
    // If no greeting comes, a blank nonce of the full size stands in, so that the client can carry
    // on and index into it; the outcome is then judged by how the connection ends.
    auto nonceOf = [](int fd) { return frame::readGreeting(fd, 10s).value_or(Data(frame::nonceSize)); };
    struct Case {
        const char* what;
        bool held;
        Client client;
    };
    const Case cases[] = {
        {"a request before the greeting", true,
         [](int fd, const std::filesystem::path&, const std::function<void()>& open) {
             // The bytes are in the socket before the gate opens, so they are there before the
             // listener can finish judging and send its greeting.
             sendAll(fd, requestFrame(1));
             open();
         }},
        {"an answer begun before the greeting and completed with its nonce", true,
         [&](int fd, const std::filesystem::path&, const std::function<void()>& open) {
             Data header = answerFrame(Data(frame::nonceSize));
             header.resize(frame::headerSize); // the same for every nonce
             sendAll(fd, header);
             open();
             // Taken together the bytes form a correct answer and request. Only the timing gives
             // the client away: the header was sent before the nonce could be known.
             sendAll(fd, joined({nonceOf(fd), requestFrame(1)}));
         }},
        {"a request in place of the answer", false,
         [&](int fd, const std::filesystem::path&, const std::function<void()>&) {
             nonceOf(fd);
             sendAll(fd, requestFrame(1));
         }},
        {"a wrong nonce", false,
         [&](int fd, const std::filesystem::path&, const std::function<void()>&) {
             Data nonce = nonceOf(fd);
             // Flips one bit, turning 0x40 into 0x41 for example, so the frame keeps its right
             // shape and length and differs only in content.
             nonce[7] ^= 1;
             sendAll(fd, joined({answerFrame(nonce), requestFrame(1)}));
         }},
        {"the nonce of an earlier connection", false,
         [&](int fd, const std::filesystem::path& socket, const std::function<void()>&) {
             int earlier = rawConnect(socket, false);
             Data replayed = nonceOf(earlier);
             // The earlier connection answers properly, so the nonce replayed below is a real one
             // that was good for its own connection.
             sendAll(earlier, answerFrame(replayed));
             nonceOf(fd);
             sendAll(fd, joined({answerFrame(replayed), requestFrame(1)}));
             ::close(earlier);
         }},
        {"the nonce returned twice", false,
         [&](int fd, const std::filesystem::path&, const std::function<void()>&) {
             // The first answer is correct; the second stands where only requests belong, and the
             // request behind it must not be served either.
             Data answer = answerFrame(nonceOf(fd));
             sendAll(fd, joined({answer, answer, requestFrame(1)}));
         }},
        {"the greeting answered by another process", false,
         [&](int fd, const std::filesystem::path&, const std::function<void()>&) {
             // The child answers; the judged process then sends its request as itself.
             Data answer = answerFrame(nonceOf(fd));
             // The child returns the right bytes, but from a process other than the one that
             // connected, which is what this case is refused for.
             pid_t child = ::fork();
             if (child == 0) ::_exit(sendAll(fd, answer) ? 0 : 1);
             ::waitpid(child, nullptr, 0);
             sendAll(fd, requestFrame(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gate gate;
        if (!c.held) gate.release();
        EchoService service(gate.check());
        int fd = rawConnect(service.listener->socketPath(), false);
        c.client(fd, service.listener->socketPath(), [&] { gate.release(); });
        EXPECT_TRUE(cutOff(fd));
        ::close(fd);
        EXPECT_EQ(service.received.size(), 0u) << "nothing reached the handler";
    }
    // The same client, answering as it should, is served.
    EchoService service;
    // The counterpart to the cases above: without a raw client that is served, they could all pass
    // merely because such clients never work.
    int fd = rawConnect(service.listener->socketPath());
    ASSERT_TRUE(sendAll(fd, requestFrame(1)));
    EXPECT_TRUE(service.received.take());
    EXPECT_FALSE(cutOff(fd, 200ms));
    ::close(fd);
}

TEST(Handshake, AClientThatNeverAnswersIsCutOffAfterTheConnectTimeOutAndHoldsNoPlace) {
    ListenerOptions options;
    // The silent client connects first and takes the only place, so the second can be served only
    // after the first has been cut off.
    options.maxPeers = 1;
    options.connectTimeout = 300ms;
    EchoService service({}, options);
    // Taken before the silent client connects, so the time measured at the end covers its whole
    // allowance.
    auto start = std::chrono::steady_clock::now();
    int silent = rawConnect(service.listener->socketPath(), false);
    Connection client("com.example.echo", service.clientOptions());
    auto reply = client.sendSync(Dictionary{{"value", 1}}, 10s);
    ASSERT_TRUE(reply && echoOf(*reply)) << "served once the silent client was cut off";
    EXPECT_TRUE(cutOff(silent));
    // The lower bound shows that the client was given its full 300ms to answer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(service.peers.size(), 1u) << "the silent client was never handed on";
    ::close(silent);
}

// The way to borrow an accepted program's identity that the greeting closes: a process connects
// while the listener is busy, writes, and runs the accepted program before the listener takes the
// connection, so that the program it now runs is what is judged.
TEST(Handshake, BytesWrittenBeforeAnExecIntoAnAcceptedProgramAreRefused) {
    // The link in /proc names the resolved file, so the path must be resolved as well; where /bin
    // is a link to /usr/bin, the plain "/bin/cat" would never match.
    const std::string accepted = std::filesystem::canonical("/bin/cat").string();
    const pid_t self = ::getpid();
    ListenerOptions options;
    options.maxPeers = 1; // held by this process's own connection until the other one is ready
    options.connectTimeout = 500ms;
    // This process is let in by its id so that it can hold the place; others are let in by the
    // program they run when judged.
    EchoService service([&](const PeerCredentials& peer) { return peer.pid == self || programOf(peer.pid) == accepted; },
                        options);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socketPath = service.listener->socketPath().string();
    socketPath.copy(address.sun_path, socketPath.size());
    const Data request = requestFrame(1);
    for (bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "writes before it execs" : "only connects before it execs");
        auto holder = std::make_unique<Connection>("com.example.echo", service.clientOptions());
        // Waits for a reply, so the place is surely taken before the child connects.
        ASSERT_TRUE(holder->sendSync(Dictionary{{"value", 0}}, 10s));
        // The inboxes keep their entries across both rounds and the holder adds its own each time,
        // so later counts are compared with these and not with zero.
        const std::size_t peers = service.peers.size(), received = service.received.size();
        int output[2];
        ASSERT_EQ(::pipe(output), 0);
        char name[] = "cat";
        char* argv[] = {name, nullptr};
        // The child only makes system calls: everything it needs is made before it exists.
        pid_t child = ::fork();
        if (child == 0) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
            // Nobody has accepted the connection yet, so these bytes wait in the socket and are
            // still there when the process has become another program.
            if (writes && ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
                ::_exit(2);
            // The accepted program, reading the connection and writing what it got for the test.
            ::dup2(fd, 0);
            ::dup2(output[1], 1);
            ::execv(accepted.c_str(), argv);
            ::_exit(127);
        }
        ::close(output[1]);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // Until execv takes effect the child still shows the test's own program. Freeing the place
        // sooner would have the wrong program judged.
        while (programOf(child) != accepted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(programOf(child), accepted);
        holder.reset(); // the listener now takes the waiting connection and judges the accepted program
        // The test has closed its own write end, so the pipe ends when cat exits, which it does
        // once its connection is cut off.
        std::string seen = readToEnd(output[0]);
        ::close(output[0]);
        ::waitpid(child, nullptr, 0); // the connection has ended (reset, when bytes were left unread)
        // Bytes already waiting when the listener takes the connection rule out even a greeting,
        // so cat copies nothing. With none waiting it is greeted and copies exactly one header and
        // nonce, then is cut off after 500ms because cat never answers.
        if (writes) EXPECT_EQ(seen.size(), 0u) << "refused without a greeting";
        else EXPECT_EQ(seen.size(), frame::headerSize + frame::nonceSize) << "greeted, then cut off unanswered";
        EXPECT_EQ(service.received.size(), received) << "nothing reached the handler";
        EXPECT_EQ(service.peers.size(), peers) << "nobody was handed on";
    }
}
