/*
 * Drives the helper's client side against the service of the shared fixture: requests enter
 * through a client endpoint, the connection listener or the legacy socket server, and come back as
 * a status the tests decode. Log records and sender checks are captured, so a refusal can be
 * checked by its trace as well as by its reply. Replies and jobs may run off the test's thread, so
 * the tests block on futures, lock the captured lists and read the service's state through a
 * synchronous job on its queue.
 */
#include <atomic>
#include <future>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CLegacyIPC/OstrelLegacyServe.hpp"
#include "FanControlCore/FanControlError.hpp"
#include "OstrelFanHelper/ClientEndpoint.hpp"
#include "OstrelFanHelper/HelperInfo.hpp"
#include "OstrelFanHelper/HelperProgram.hpp"
#include "Platform/Log/Log.hpp"
#include "ServiceFixture.hpp"
#include "Tests/Support/Eventually.hpp"

namespace ostrel {
namespace {

using testing::Service;
namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The status a call replies with, waited for on the test's thread.
template <typename Call>
FanHelperStatus replied(Call&& call) {
    // The callback holds a reference to this local promise, so get() below has to block until the
    // reply has come. A call that drops its reply therefore hangs the test instead of failing it.
    std::promise<std::vector<std::uint8_t>> promise;
    auto future = promise.get_future();
    call([&promise](std::vector<std::uint8_t> data) { promise.set_value(std::move(data)); });
    return FanHelperStatus::decode(std::span<const std::uint8_t>(future.get()));
}

class Endpoints : public Service {
protected:
    Endpoints() {
        // setSink hands back the sink it replaces, kept for the destructor. Records can arrive
        // from the service's queue while a test reads the list, hence the mutex.
        previousSink = log::setSink([this](const log::Record& record) {
            std::lock_guard lock(logMutex);
            logged.push_back(record.message);
        });
    }
    // The sink captures this fixture, so it is taken out here, before the list and the mutex are
    // destroyed.
    ~Endpoints() override { log::setSink(previousSink); }

    // Sends the text byte for byte, so a test can pad a request or exceed the limit, and blocks
    // until the status is back.
    FanHelperStatus apply(ClientEndpoint& endpoint, const std::string& body) {
        return replied([&](auto reply) { endpoint.apply(bytes(body), reply); });
    }

    log::Sink previousSink;
    std::mutex logMutex;
    std::vector<std::string> logged;
};

TEST_F(Endpoints, ApplyRequestsUpTo16384BytesAreDecoded) {
    ClientEndpoint endpoint(randomUuid(), service());
    std::string body = FanPolicyRequest(FanPolicy::fixed(40, 3)).encode();
    // Trailing spaces fill the body to exactly 16384 bytes without changing what it decodes to: a
    // request of 60 bytes would get 16324 of them. The single extra space below then makes size
    // the only reason for the refusal.
    body.append(16384 - body.size(), ' ');
    FanHelperStatus accepted = apply(endpoint, body);
    EXPECT_FALSE(accepted.commandError);
    EXPECT_EQ(accepted.policy, FanPolicy::fixed(40, 3));
    EXPECT_TRUE(accepted.controlling); // the reply follows the request's forced tick

    FanHelperStatus tooLarge = apply(endpoint, body + " ");
    EXPECT_EQ(tooLarge.commandError, "Request too large");
    EXPECT_EQ(tooLarge.policy, FanPolicy::fixed(40, 3));
}

TEST_F(Endpoints, AnInvalidPolicyIsRefusedAndLoggedAndTheOldOneKept) {
    ClientEndpoint endpoint(randomUuid(), service());
    apply(endpoint, FanPolicyRequest(FanPolicy::fixed(40, 3)).encode());
    FanPolicy invalid = FanPolicy::fixed(150, 3);
    std::string sentence;
    try {
        invalid.validate();
    } catch (const FanControlError& error) {
        sentence = error.message();
    }
    // An empty sentence means that validate() did not throw, and the comparisons below would then
    // have no expected text.
    ASSERT_FALSE(sentence.empty());
    FanHelperStatus refused = apply(endpoint, FanPolicyRequest(invalid).encode());
    EXPECT_EQ(refused.commandError, sentence);
    EXPECT_EQ(refused.policy, FanPolicy::fixed(40, 3));
    std::lock_guard lock(logMutex);
    EXPECT_THAT(logged, ::testing::Contains("Ostrel fan policy rejected: " + sentence));
}

// The policy belongs to the service, not to a client. The second endpoint's 60 replaces the first
// one's 40, and the first endpoint's release then ends the 60 although it never asked for it.
TEST_F(Endpoints, TheLastRequestOfAnyClientWins) {
    ClientEndpoint first(randomUuid(), service());
    ClientEndpoint second(randomUuid(), service());
    apply(first, FanPolicyRequest(FanPolicy::fixed(40, 3)).encode());
    EXPECT_EQ(apply(second, FanPolicyRequest(FanPolicy::fixed(60, 3)).encode()).policy, FanPolicy::fixed(60, 3));
    EXPECT_EQ(replied([&](auto reply) { first.release(reply); }).policy, FanPolicy::system);
    // An unknown operation still gets a reply, with the reason in the status; without one,
    // replied() would wait forever.
    EXPECT_EQ(replied([&](auto reply) { second.perform("bogus:", std::nullopt, reply); }).commandError,
              "Invalid operation");
}

TEST_F(Endpoints, ClientWorkNeverHoldsTheQueueForMoreThanOneRequest) {
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };
    // The gate keeps the first job running while the others are lined up. Without it the queue
    // could empty between two submissions and the recorded order would prove nothing.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    service().submit([&, open] {
        open.wait(); // the request being served when the tick falls due
        record("client");
    });
    // If these 50 jobs all went straight onto the queue behind the first, the tick would be
    // recorded at index 51. It is expected at index 1, so waiting client jobs must not stand ahead
    // of it.
    for (int i = 0; i < 50; ++i) service().submit([&] { record("client"); });
    service().queue().async([&] { record("tick"); });
    std::promise<void> drained;
    // The jobs refer to locals of this test, so it waits for the last one submitted before going
    // on.
    service().submit([&] { drained.set_value(); });
    gate.set_value();
    drained.get_future().wait();
    std::lock_guard lock(mutex);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "client");
    EXPECT_EQ(order[1], "tick") << "the tick waited only for the request already running";
}

TEST_F(Endpoints, TheDailyCleanUpRemovesOldFinishedFoldersOnlyWhenNoUpdaterRuns) {
    const fs::path root = folder / "updates";
    fs::create_directories(root / "engine-0F6B2A3C-4D5E-4F60-8172-93A4B5C6D7E8");
    fs::create_directories(root / "engine-1F6B2A3C-4D5E-4F60-8172-93A4B5C6D7E8");
    // Only this folder is made 48 hours old; the other keeps its fresh time and shows that age
    // decides what goes.
    fs::last_write_time(root / "engine-0F6B2A3C-4D5E-4F60-8172-93A4B5C6D7E8",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    // User 0 is root. With the updater running as root the clean-up removes nothing, not even the
    // old folder.
    processes = {{"OstrelUpdater", 0}};
    service().runMaintenance();
    EXPECT_TRUE(fs::exists(root / "engine-0F6B2A3C-4D5E-4F60-8172-93A4B5C6D7E8"));
    processes = {{"OstrelUpdater", 501}}; // not the updater: a user's process of that name
    service().runMaintenance();
    EXPECT_FALSE(fs::exists(root / "engine-0F6B2A3C-4D5E-4F60-8172-93A4B5C6D7E8"));
    EXPECT_TRUE(fs::exists(root / "engine-1F6B2A3C-4D5E-4F60-8172-93A4B5C6D7E8"));
    std::lock_guard lock(logMutex);
    // Matching the whole list covers both runs: the first logged nothing and the second counted
    // one folder.
    EXPECT_THAT(logged, ::testing::ElementsAre("Ostrel helper removed 1 finished update folders"));
}

// The embedded information dictionary must let in exactly the clients the service checks for.
TEST(HelperInformation, NamesTheClientRequirementAndTheBuild) {
    EXPECT_EQ(HelperInfo::build(), "206");
    std::string escaped = FanControlIdentity::clientRequirement();
    // A quote grows from one character to the six of its XML entity, so the search resumes six
    // further on. In a"b the quote at 1 is replaced and the search goes on at 7, where the b now
    // stands.
    for (std::size_t at = 0; (at = escaped.find('"', at)) != std::string::npos; at += 6) escaped.replace(at, 1, "&quot;");
    const std::string_view info = HelperInfo::infoPlist();
    EXPECT_TRUE(info.find(FanControlIdentity::clientRequirement()) != std::string_view::npos ||
                info.find(escaped) != std::string_view::npos);
    EXPECT_NE(HelperInfo::launchdPlist().find("<string>com.morvatek.ostrel.fanhelper.legacy</string>"),
              std::string_view::npos);
}

class OlderSystem : public Service {
protected:
    // Static, because it supplies the argument of the base constructor and so runs before the
    // object exists.
    static sim::MachineProfile monterey() {
        sim::MachineProfile profile = sim::MachineProfile::named("mac14-5");
        profile.osVersion = "12.7";
        return profile;
    }
    OlderSystem() : Service(monterey()) {}
};

TEST_F(OlderSystem, TheServiceRefusesConnectionsBeforeMacOS13) {
    xpc::Listener::Options listen;
    listen.folder = folder / "xpc";
    HelperListener listener(service(), listen);
    xpc::ConnectionOptions connect;
    // Both sides must use the same folder: a client looking elsewhere would get no answer either,
    // and the test would not show a refusal.
    connect.folder = listen.folder;
    xpc::ServiceConnection client(std::string(FanControlIdentity::helper), nullptr, connect);
    EXPECT_FALSE(client.callSync("statusWithReply:", std::nullopt, std::chrono::seconds(5)));
}

// The legacy server on a socket folder of the test's own, with a sender check the test controls.
class LegacyServer : public Service {
protected:
    LegacyServer() {
        socketFolder = folder / "xpc";
        endpoints = std::make_shared<LegacyEndpoints>(service());
        LegacyServeOptions options;
        options.folder = socketFolder;
        // Passes a peer only while the test trusts it and the server asks for the clients' own
        // requirement, so a server that passed on another requirement would fail the tests of
        // valid requests. The counter is atomic because the check can run off the test's thread.
        options.senderCheck = [this](const xpc::PeerCredentials&, const std::string& requirement) {
            ++checks;
            return trusted && requirement == FanControlIdentity::clientRequirement();
        };
        listener = serveLegacy(service(), endpoints, options);
    }
    // The listener goes first; the empty synchronous job then returns only after the jobs queued
    // before it, so they have finished before the fixture's members are destroyed.
    ~LegacyServer() override {
        listener.reset();
        service().queue().sync([] {});
    }

    std::optional<xpc::Message> send(xpc::Connection& connection, xpc::Dictionary message) {
        return connection.sendSync(message, std::chrono::seconds(5));
    }
    // The defaults make a request that is valid for actions without a payload, so a test spells
    // out only what it varies.
    static xpc::Dictionary request(std::string action, std::int64_t version = 2, xpc::Object payload = xpc::Data{}) {
        return {{"version", xpc::Object(version)}, {"action", xpc::Object(std::move(action))}, {"payload", payload}};
    }
    std::size_t endpointCount() {
        return service().queue().sync([this] { return endpoints->count(); });
    }

    fs::path socketFolder;
    bool trusted = true;
    std::atomic<int> checks = 0;
    std::shared_ptr<LegacyEndpoints> endpoints;
    std::shared_ptr<xpc::Listener> listener;
};

TEST_F(LegacyServer, AnswersValidRequestsWithTheStatus) {
    xpc::Connection connection(std::string(FanControlIdentity::legacyHelper), socketFolder);
    // Version 1 is accepted as well, while the reply carries version 2.
    auto reply = send(connection, request("apply", 1, bytes(FanPolicyRequest(FanPolicy::fixed(45, 2)).encode())));
    ASSERT_TRUE(reply && reply->dictionary());
    EXPECT_EQ(*xpc::find(*reply->dictionary(), "version")->int64(), 2);
    const xpc::Data& result = *xpc::find(*reply->dictionary(), "result")->data();
    EXPECT_EQ(FanHelperStatus::decode(std::span<const std::uint8_t>(result)).policy, FanPolicy::fixed(45, 2));

    reply = send(connection, request("restore"));
    ASSERT_TRUE(reply && reply->dictionary());
    EXPECT_EQ(service().queue().sync([this] { return service().policy(); }), FanPolicy::system);
    // Both requests used one connection and so share one endpoint.
    EXPECT_EQ(endpointCount(), 1u);
}

TEST_F(LegacyServer, MalformedRequestsAndUntrustedSendersAreCutOffWithoutReply) {
    struct Case {
        const char* what;
        xpc::Dictionary message;
        bool trusted;
    };
    // Each case breaks one thing. The first four come from a trusted sender, so the message itself
    // must cause the cut-off.
    const std::vector<Case> cases{
        {"version 3", request("status", 3), true},
        {"payload not data", request("status", 2, xpc::Object("x")), true},
        {"unknown action", request("explode"), true},
        {"payload for status", request("status", 2, bytes("{}")), true},
        {"untrusted sender", request("status"), false},
    };
    for (const Case& c : cases) {
        trusted = c.trusted;
        // Each case needs its own connection, since the last one was cut off. The trust is set
        // before it because the peer is judged on connecting.
        xpc::Connection connection(std::string(FanControlIdentity::legacyHelper), socketFolder);
        auto reply = send(connection, c.message);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_TRUE(reply->error()) << c.what;
    }
}

TEST_F(LegacyServer, AnUntrustedPeerIsRefusedBeforeItsMessagesAreRead) {
    trusted = false;
    xpc::Connection connection(std::string(FanControlIdentity::legacyHelper), socketFolder);
    // Judged as it connects, before it has sent anything.
    ostrel::testing::eventually([&] { return checks.load() != 0; });
    EXPECT_EQ(checks.load(), 1);
    auto reply = send(connection, request("status"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->error());
    // The refusal made on connecting stands: the message causes no second check and no endpoint.
    EXPECT_EQ(checks.load(), 1);
    EXPECT_EQ(endpointCount(), 0u);
}

TEST_F(LegacyServer, APeerThatLeavesTakesItsEndpointAlong) {
    {
        xpc::Connection connection(std::string(FanControlIdentity::legacyHelper), socketFolder);
        ASSERT_TRUE(send(connection, request("status")));
        EXPECT_EQ(endpointCount(), 1u);
    }
    // The server learns of the closed connection in its own time, so the count is polled.
    ostrel::testing::eventually([&] { return endpointCount() == 0; });
    EXPECT_EQ(endpointCount(), 0u);
}

} // namespace
} // namespace ostrel
