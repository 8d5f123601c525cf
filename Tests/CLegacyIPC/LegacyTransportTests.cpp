/*
 * Tests the client side of a versioned request and reply protocol over local sockets, from the
 * rules for single messages up to the transport. The connection tests start a helper in a private
 * folder and send through a connection that looks in the same folder. They then check the outcome
 * the caller gets and, in several tests, what the helper received. The helper is a listener in
 * this process, a forked child under a chosen user id, or a signed copy of this program, since
 * some replies are judged by who the peer process is. A helper has to be listening before the
 * client sends.
 */
#include "CLegacyIPC/LegacyFanTransport.hpp"
#include "CLegacyIPC/OstrelLegacyConnection.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "Platform/XPC/Frame.hpp"
#include "Platform/XPC/Requirement.hpp"
#include "TestSupport.hpp"
#include "Tests/Support/Eventually.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

using namespace ostrel;
using namespace ostrel::xpc::testing;
using namespace std::chrono_literals;
using xpc::Data;
using xpc::Dictionary;
using xpc::Object;

namespace {

// Whether a socket listens at `path`, as the kernel's table of local sockets shows it.
bool listening(const std::string& path) {
    // Each row of the table ends with the socket's path and carries a flags column, where 00010000
    // marks a socket that accepts connections. A socket that is bound but not yet listening has
    // the path without that flag, so the path alone would report it too early. The space before
    // the path stops a longer path with the same ending from matching.
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);)
        if (line.ends_with(" " + path) && line.find(" 00010000 ") != std::string::npos) return true;
    return false;
}

// Doubles as the file name of the socket: ChildHelper binds to folder / service, and the waits for
// a helper look for that same path.
const std::string service = "com.morvatek.ostrel.fanhelper.legacy";
// Names both the maker (subject.OU) and the program (identifier). The last test signs its copies
// to match or miss the second part while the first stays the same.
const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"9XW4KTQ2ZN\" and identifier "
                                "\"com.morvatek.ostrel.fanhelper.legacy\"";

// Takes the signature check out of play, so that a refusal in a test using it must come from some
// other rule.
SenderCheck trustEveryone() {
    return [](const xpc::PeerCredentials&, const std::string&) { return true; };
}

// What one call of the reply handler delivered. The tests expect one of the two fields to be set;
// an Outcome with neither stands for no reply at all, as send() returns it after a timeout.
struct Outcome {
    std::optional<Data> result;
    std::optional<std::string> error;
};

// A legacy helper in a private folder: records requests and answers with `respond`, or holds them.
struct FakeHelper {
    // Must stay declared before `folder`, whose initializer reads ownFolder.path when no other
    // folder is given; members are initialized in the order of declaration.
    SocketFolder ownFolder;
    std::filesystem::path folder;
    Inbox<Dictionary> requests;
    // The default is a valid reply with the two bytes {} as its result. Tests that need another
    // answer assign it before their first request goes out.
    std::function<Dictionary(const Dictionary&)> respond = [](const Dictionary&) {
        return Dictionary{{"version", 2}, {"result", Data{'{', '}'}}};
    };
    // While true, requests are still recorded but get no reply, which keeps a call in flight for
    // as long as a test needs it.
    std::atomic<bool> hold{false};
    explicit FakeHelper(std::optional<std::filesystem::path> at = std::nullopt) : folder(at.value_or(ownFolder.path)) {}
    // Declared last, so the inbox, `respond` and `hold` exist before a handler can use them, and
    // the listener is destroyed before they are.
    xpc::Listener listener{service, xpc::ListenerOptions{folder, {}, nullptr}, [this](std::shared_ptr<xpc::Peer> peer) {
                               // The handler holds its own peer weakly. A shared_ptr captured here
                               // would make the peer own itself through its handler, and it would
                               // never be freed.
                               peer->setEventHandler(
                                   [this, weak = std::weak_ptr<xpc::Peer>(peer)](const xpc::Message& message) {
                                       auto self = weak.lock();
                                       if (!self || !message.dictionary()) return;
                                       // Recorded before `hold` is looked at, so a test can wait
                                       // for the arrival of a request that is never answered.
                                       requests.put(*message.dictionary());
                                       if (!hold) self->reply(message, respond(*message.dictionary()));
                                   });
                           }};

    // Connects through the folder the listener uses; that shared folder is what brings the client
    // to this helper and not to another one.
    OstrelLegacyConnection client(SenderCheck check = trustEveryone()) const {
        return OstrelLegacyConnection(service, requirement, std::move(check), folder);
    }
};

// Sends and waits for the one call of the reply.
Outcome send(OstrelLegacyConnection& connection, const std::string& action, const Data& payload = {}) {
    // An inbox and not a plain variable, because the reply may come after sendAction has returned;
    // take() waits for it.
    Inbox<Outcome> outcomes;
    connection.sendAction(action, payload, [&](std::optional<Data> result, std::optional<std::string> error) {
        outcomes.put({std::move(result), std::move(error)});
    });
    auto outcome = outcomes.take();
    EXPECT_TRUE(outcome) << "no reply";
    // This take is meant to time out: a second outcome within 20 ms means that the handler was
    // called twice for one request.
    EXPECT_FALSE(outcomes.take(20ms)) << "replied twice";
    return outcome.value_or(Outcome{});
}

// Takes Objects rather than an int, a string and bytes, so that tests can also build requests
// whose fields have the wrong type.
Dictionary request(Object version, Object action, Object payload) {
    return Dictionary{{"version", std::move(version)}, {"action", std::move(action)}, {"payload", std::move(payload)}};
}

} // namespace

TEST(LegacyProtocol, ValidRequestRules) {
    struct Case {
        const char* what;
        Object message;
        bool valid;
    };
    // Each refused dictionary breaks one rule, so a failure points at that rule. The sizes 16384
    // and 16385 sit on either side of the payload limit. The Boolean row matters because version 1
    // is accepted: true must not be taken for 1.
    const std::vector<Case> cases{
        {"status", request(2, "status", Data{}), true},
        {"version 1 is still accepted", request(1, "release", Data{}), true},
        {"apply with the largest payload", request(2, "apply", Data(16384, 'x')), true},
        {"extra keys change nothing", Dictionary{{"version", 2}, {"action", "restore"}, {"payload", Data{}}, {"x", true}},
         true},
        {"version 3", request(3, "status", Data{}), false},
        {"version as a string", request("2", "status", Data{}), false},
        {"version as a Boolean", request(true, "status", Data{}), false},
        {"unknown action", request(2, "reboot", Data{}), false},
        {"action as data", request(2, Data{'a'}, Data{}), false},
        {"payload as a string", request(2, "status", ""), false},
        {"payload missing", Dictionary{{"version", 2}, {"action", "status"}}, false},
        {"payload over the limit", request(2, "apply", Data(16385, 'x')), false},
        {"payload for status", request(2, "status", Data{'x'}), false},
        {"not a dictionary", Object(xpc::Array{}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(validRequest(c.message), c.valid) << c.what;
}

TEST(LegacyProtocol, PayloadIsCopiedOnlyWhenDataWithinTheLimit) {
    // Keeps the two kinds of "nothing there" apart: empty data comes back as a value of size 0,
    // while data of 16385 bytes, a string and a missing key come back as no value.
    Dictionary message{{"full", Data(16384, 'a')}, {"over", Data(16385, 'a')}, {"empty", Data{}}, {"text", "abc"}};
    EXPECT_EQ(payload(message, "full")->size(), 16384u);
    EXPECT_EQ(payload(message, "empty"), Data{}) << "empty data, not nothing";
    EXPECT_FALSE(payload(message, "over"));
    EXPECT_FALSE(payload(message, "text"));
    EXPECT_FALSE(payload(message, "missing"));
}

TEST(LegacyProtocol, ValidMessageNeedsADictionaryAndTheRequirement) {
    // A message with 42 as the sender's process id. The check below returns true for 42 alone,
    // which proves that the credentials of the message itself are handed over, together with the
    // requirement text unchanged.
    xpc::Message reply{Dictionary{}, {42, 0, 0}, 0};
    std::optional<std::string> asked;
    EXPECT_TRUE(validMessage(reply, requirement, [&](const xpc::PeerCredentials& sender, const std::string& text) {
        asked = text;
        return sender.pid == 42;
    }));
    EXPECT_EQ(asked, requirement);
    EXPECT_FALSE(validMessage(reply, requirement, [](const auto&, const auto&) { return false; }));
    // Even a check that accepts everyone doesn't help here, because the message carries an error
    // and not a dictionary.
    EXPECT_FALSE(validMessage(xpc::Message{xpc::Error::interrupted, {42, 0, 0}, 0}, requirement, trustEveryone()));
    // A trust store in an empty folder knows no makers. The message names this very process as its
    // sender, so the real check has a running program to look at and still has to say no.
    SocketFolder emptyTrust;
    EXPECT_FALSE(validMessage(xpc::Message{Dictionary{}, {::getpid(), 0, 0}, 0}, requirement,
                              [&](const xpc::PeerCredentials& sender, const std::string& text) {
                                  return xpc::meetsRequirement(sender.pid, text,
                                                               codesigning::TrustStore(emptyTrust.path));
                              }))
        << "this unsigned test program is not the helper";
}

TEST(LegacyConnection, SendsTheRequestAndDeliversTheResult) {
    FakeHelper helper;
    // The additional key in the reply must be ignored and not make the reply invalid.
    helper.respond = [](const Dictionary&) {
        return Dictionary{{"version", 2}, {"result", Data{'o', 'k'}}, {"extra", 1}};
    };
    auto connection = helper.client();
    auto outcome = send(connection, "status");
    EXPECT_EQ(outcome.result, (Data{'o', 'k'}));
    EXPECT_EQ(outcome.error, std::nullopt);
    // Compares the whole dictionary, so an additional, missing or mistyped key in the request
    // would fail here. An empty payload is sent as empty data and not left out.
    EXPECT_EQ(helper.requests.take(), request(2, "status", Data{}));

    outcome = send(connection, "apply", Data(16384, 'p'));
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(helper.requests.take(), request(2, "apply", Data(16384, 'p'))) << "the largest payload goes out whole";
}

TEST(LegacyConnection, RefusesBadRequestsBeforeSending) {
    FakeHelper helper;
    auto connection = helper.client();
    struct Case {
        std::string action;
        Data payload;
        std::string_view error;
    };
    // The error text depends on the rule broken: a payload of 16385 bytes makes the request
    // invalid, while an unknown action, or a payload for an action that takes none, makes the
    // operation invalid.
    const std::vector<Case> cases{
        {"apply", Data(16385, 'p'), OstrelLegacyConnection::invalidRequestText},
        {"status", Data{'x'}, OstrelLegacyConnection::invalidOperationText},
        {"release", Data{'x'}, OstrelLegacyConnection::invalidOperationText},
        {"reboot", Data{}, OstrelLegacyConnection::invalidOperationText},
    };
    for (const auto& c : cases) {
        // A plain local without any waiting: it is set only if the handler runs before sendAction
        // returns, and the assertion below relies on that.
        std::optional<Outcome> outcome;
        connection.sendAction(c.action, c.payload, [&](std::optional<Data> result, std::optional<std::string> error) {
            outcome = Outcome{std::move(result), std::move(error)};
        });
        ASSERT_TRUE(outcome) << c.action << ": answered at once, on the caller's thread";
        EXPECT_EQ(outcome->result, std::nullopt);
        EXPECT_EQ(outcome->error, std::string(c.error)) << c.action;
    }
    // A valid request sent last. Had one of the refused ones gone out, it would have reached the
    // inbox first and been taken instead of this one.
    send(connection, "status");
    EXPECT_EQ(helper.requests.take(), request(2, "status", Data{})) << "only the valid request arrived";
    EXPECT_EQ(helper.requests.size(), 1u);
}

TEST(LegacyConnection, JudgesEveryReply) {
    const std::string unverified(OstrelLegacyConnection::unverifiedText);
    const std::string invalid(OstrelLegacyConnection::invalidResponseText);
    struct Case {
        const char* what;
        Dictionary reply;
        std::optional<Data> result;
        std::optional<std::string> error;
    };
    // A wrong or missing version gives the unverified text even when the result is good, and
    // version 1, which validRequest accepts, is refused in a reply. With version 2 in place, a
    // missing, mistyped or oversized result gives the invalid text. An empty result is a success
    // and not a missing one.
    const std::vector<Case> cases{
        {"version 1", {{"version", 1}, {"result", Data{'x'}}}, std::nullopt, unverified},
        {"version as a string", {{"version", "2"}, {"result", Data{'x'}}}, std::nullopt, unverified},
        {"no version", {{"result", Data{'x'}}}, std::nullopt, unverified},
        {"no result", {{"version", 2}}, std::nullopt, invalid},
        {"result as a string", {{"version", 2}, {"result", "x"}}, std::nullopt, invalid},
        {"result over the limit", {{"version", 2}, {"result", Data(16385, 'x')}}, std::nullopt, invalid},
        {"empty result", {{"version", 2}, {"result", Data{}}}, Data{}, std::nullopt},
    };
    // A new helper and connection for each row, so that a refused reply cannot affect the rows
    // after it.
    for (const auto& c : cases) {
        FakeHelper helper;
        helper.respond = [&](const Dictionary&) { return c.reply; };
        auto connection = helper.client();
        auto outcome = send(connection, "status");
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(outcome.error, c.error) << c.what;
    }
}

TEST(LegacyConnection, HelperNotSignedAsExpectedIsRefusedBeforeSending) {
    FakeHelper helper;
    std::atomic<int> asked{0};
    // Returns false for the expected requirement text, whoever the sender is. The counter shows
    // that the check was really asked, so the refusal cannot come from a connection that never got
    // that far.
    auto connection = helper.client([&](const xpc::PeerCredentials& sender, const std::string& text) {
        ++asked;
        return sender.pid == ::getpid() && text != requirement; // another program's signature
    });
    EXPECT_EQ(send(connection, "status").error, std::string(OstrelLegacyConnection::unverifiedText));
    EXPECT_GE(asked.load(), 1);
    // The inbox has to stay empty for 50 ms: the helper is judged before the request leaves, not
    // when its reply comes in.
    EXPECT_FALSE(helper.requests.take(50ms)) << "nothing was sent to the impostor";

    SocketFolder emptyTrust; // the real check: this unsigned test program is not the helper
    auto real = helper.client([&](const xpc::PeerCredentials& sender, const std::string& text) {
        return xpc::meetsRequirement(sender.pid, text, codesigning::TrustStore(emptyTrust.path));
    });
    EXPECT_EQ(send(real, "status").error, std::string(OstrelLegacyConnection::unverifiedText));
}

// A helper in a child process whose socket was made as root but which listens as `uid`: the kernel
// then reports `uid` as the peer. It greets each client and answers its first request with a valid reply.
class ChildHelper {
public:
    ChildHelper(const std::filesystem::path& folder, uid_t uid) {
        // Both frames and the path are built before fork(). After it the child has only the
        // forking thread, so an allocation there could wait forever for a heap lock that another
        // thread held at that moment.
        Data reply =
            xpc::frame::make(xpc::frame::reply, 1, xpc::encode(Dictionary{{"version", 2}, {"result", Data{'c'}}}));
        Data greeting = xpc::frame::make(xpc::frame::greeting, 0, Data(xpc::frame::nonceSize, 7));
        std::string path = (folder / service).string();
        pid_ = ::fork();
        if (pid_ != 0) {
            // The parent returns once the child listens. A client that connected earlier would
            // find no socket and fail for the wrong reason.
            ostrel::testing::eventually([&] { return listening(path); });
            return;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        // The order matters: the socket is bound while still root, which may write to the private
        // folder. Groups go before the user id, because the right to change them is lost with it.
        // listen() comes after both, since the kernel records the peer's credentials there.
        if (uid != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(2);
        ::listen(fd, 4);
        // Serves one client at a time; the next is accepted once the current one has closed its
        // end.
        for (;;) {
            int client = ::accept(fd, nullptr, nullptr);
            char buffer[65536];
            // The client returns the greeting before its request.
            if (::write(client, greeting.data(), greeting.size()) != static_cast<ssize_t>(greeting.size()) ||
                ::recv(client, buffer, greeting.size(), MSG_WAITALL) != static_cast<ssize_t>(greeting.size())) {
                ::close(client);
                // A client that leaves before returning the greeting is dropped, and the helper
                // goes on with the next one.
                continue;
            }
            if (::read(client, buffer, sizeof buffer) > 0) [[maybe_unused]]
                auto sent = ::write(client, reply.data(), reply.size());
            // Reads on until the client closes, so that the helper does not end the connection
            // while the client is still busy with the reply.
            while (::read(client, buffer, sizeof buffer) > 0) {
            }
            ::close(client);
        }
    }
    ~ChildHelper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

TEST(LegacyConnection, HelperNotRunningAsRootIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a helper under another user";
    {
        // The counterpart with user id 0: the same child, frames and check succeed, so the refusal
        // further down can only be due to the user id.
        SocketFolder folder;
        ChildHelper root(folder.path, 0);
        OstrelLegacyConnection connection(service, requirement, trustEveryone(), folder.path);
        EXPECT_EQ(send(connection, "status").result, Data{'c'}) << "the same helper as root is believed";
    }
    SocketFolder folder;
    // This test runs as root, so 65534 is neither root nor the client's own user. With
    // trustEveryone() in use, the signature cannot be the reason for the refusal.
    ChildHelper nobody(folder.path, 65534);
    OstrelLegacyConnection connection(service, requirement, trustEveryone(), folder.path);
    auto outcome = send(connection, "status");
    EXPECT_EQ(outcome.result, std::nullopt);
    EXPECT_EQ(outcome.error, std::string(OstrelLegacyConnection::unverifiedText));
}

TEST(LegacyConnection, InvalidateFailsRequestsInFlightAndLaterSends) {
    FakeHelper helper;
    helper.hold = true;
    auto connection = helper.client();
    Inbox<Outcome> inFlight;
    connection.sendAction("status", {}, [&](std::optional<Data> result, std::optional<std::string> error) {
        inFlight.put({std::move(result), std::move(error)});
    });
    // Waits until the helper has the request. Invalidating sooner could catch it before it was
    // sent, which is the other case, tested below with a different error text.
    ASSERT_TRUE(helper.requests.take());
    connection.invalidate();
    auto outcome = inFlight.take();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error, std::string(OstrelLegacyConnection::unverifiedText));
    // A plain local again, read right after the call: once invalidated, the connection has to
    // answer before sendAction returns.
    std::optional<std::string> later;
    connection.sendAction("status", {}, [&](std::optional<Data>, std::optional<std::string> error) { later = error; });
    EXPECT_EQ(later, std::string(OstrelLegacyConnection::invalidRequestText)) << "at once, nothing sent";
}

TEST(LegacyFanTransport, PassesResultsOnAndReportsFailuresOnlyToOnError) {
    FakeHelper helper;
    Inbox<std::string> errors;
    // Takes a handler for errors and the connection to use. The calls below pass a handler for
    // data alone, so a failure has no other way out than the first argument.
    LegacyFanTransport transport([&](std::string text) { errors.put(text); },
                                 std::make_unique<OstrelLegacyConnection>(service, requirement, trustEveryone(),
                                                                          helper.folder));
    Inbox<Data> replies;
    transport.apply(Data{'{', '}'}, [&](Data data) { replies.put(data); });
    EXPECT_EQ(replies.take(), (Data{'{', '}'}));
    EXPECT_EQ(helper.requests.take(), request(2, "apply", Data{'{', '}'}));
    transport.restoreSystem([&](Data data) { replies.put(data); });
    EXPECT_TRUE(replies.take());
    EXPECT_EQ(find(*helper.requests.take(), "action")->string()->c_str(), std::string("restore"));

    // Fails in two ways, first by a payload one byte over the limit and then by an invalidated
    // connection. Both texts must arrive in `errors` while `replies`, emptied above, stays empty.
    transport.apply(Data(16385, 'x'), [&](Data data) { replies.put(data); });
    EXPECT_EQ(errors.take(), std::string(OstrelLegacyConnection::invalidRequestText));
    transport.connection().invalidate();
    transport.status([&](Data data) { replies.put(data); });
    EXPECT_EQ(errors.take(), std::string(OstrelLegacyConnection::invalidRequestText));
    EXPECT_FALSE(replies.take(50ms)) << "a failed call never replies";
}

// The helper side of the test below: this test program, signed and started again, serves the folder
// named in its environment until it is killed. Skipped in ordinary runs.
TEST(LegacyHelperProcess, Serve) {
    // The variable is set by the test below in the child it starts. Without it this test has to
    // skip, because the loop at its end never returns.
    const char* folder = std::getenv("OSTREL_TEST_HELPER_FOLDER");
    if (!folder) GTEST_SKIP() << "runs only as the signed helper of another test";
    FakeHelper helper{std::filesystem::path(folder)};
    for (;;) std::this_thread::sleep_for(1s);
}

TEST(LegacyConnection, BelievesOnlyTheHelperSignedAsExpected) {
    SocketFolder work;
    auto store = work.path / "trust";
    auto key = codesigning::SigningKey::generate();
    // Makes the store accept programs signed with this key as coming from that maker, the one
    // named in `requirement`.
    codesigning::trustMaker(store, "9XW4KTQ2ZN", key);
    // Signs a copy of the running program, so the program under test itself stays as it is. Both
    // copies get the same maker and key and differ in the identifier alone.
    auto signedCopy = [&](const std::string& identifier) {
        auto copy = work.path / identifier;
        std::filesystem::copy_file("/proc/self/exe", copy);
        codesigning::signProgram(copy, identifier, "9XW4KTQ2ZN", "", key);
        return copy;
    };
    auto check = [&](const xpc::PeerCredentials& sender, const std::string& text) {
        return xpc::meetsRequirement(sender.pid, text, codesigning::TrustStore(store));
    };
    // Starts the program as a helper, asks it for its status once and ends it. Each program gets a
    // folder of its own, because both helpers use the same socket name.
    auto ask = [&](const std::filesystem::path& program) {
        auto folder = work.path / ("sockets-" + program.filename().string());
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        pid_t pid = ::fork();
        // The exec is needed because the check looks at the program the peer process runs: a mere
        // fork would still be this unsigned one. The filter limits the child to the serving test,
        // and _exit keeps it from running on through the parent's tests if the exec fails.
        if (pid == 0) {
            ::setenv("OSTREL_TEST_HELPER_FOLDER", folder.c_str(), 1);
            ::freopen("/dev/null", "w", stdout);
            ::execl(program.c_str(), program.c_str(), "--gtest_filter=LegacyHelperProcess.Serve",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ostrel::testing::eventually([&] { return listening((folder / service).string()); });
        OstrelLegacyConnection connection(service, requirement, check, folder);
        auto outcome = send(connection, "status");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return outcome;
    };
    auto genuine = ask(signedCopy("com.morvatek.ostrel.fanhelper.legacy"));
    EXPECT_EQ(genuine.result, (Data{'{', '}'}));
    EXPECT_EQ(genuine.error, std::nullopt);
    // Same maker, key and store as above, so the identifier alone causes the refusal.
    auto impostor = ask(signedCopy("com.morvatek.kaltro.development"));
    EXPECT_EQ(impostor.result, std::nullopt);
    EXPECT_EQ(impostor.error, std::string(OstrelLegacyConnection::unverifiedText));
}
