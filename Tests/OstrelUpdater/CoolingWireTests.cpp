/*
 * Sends real requests through CoolingWire to a small daemon listening in a private socket folder.
 * The test opens a connection, hands it to a wire and makes one call; the daemon notes the
 * selector and replies with an encoded status, or stays silent. What the wire decodes or throws,
 * and the selectors noted, are then checked.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OstrelUpdater/CoolingWire.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Tests/OstrelUpdater/GuardianTestSupport.hpp"
#include "Tests/Platform/XPC/TestSupport.hpp"

namespace ostrel::updater {
namespace {

using testing::failureOf;

using namespace std::chrono_literals;

// A daemon stand-in on a socket folder of the test's own: answers each selector with a status,
// late, or never.
class Daemon {
public:
    Daemon()
        : listener_("com.morvatek.ostrel.fanhelper", options(folder.path),
                    [this](const xpc::PeerCredentials&) -> std::optional<xpc::ServiceListener::RequestHandler> {
                        return [this](const std::string& selector, std::optional<xpc::Data>,
                                      xpc::ServiceListener::Reply reply) {
                            {
                                std::lock_guard lock(mutex);
                                // The selector is noted before the silent check, so even an
                                // unanswered request leaves a trace. The lock ends before the
                                // reply is sent.
                                selectors.push_back(selector);
                            }
                            if (silent) return;
                            // Controlling is true for the hand-back selector alone, so the decoded
                            // reply shows which request arrived.
                            FanHelperStatus status(true, selector == "restoreSystemWithReply:", false, "", {});
                            status.helperBuild = "91";
                            const std::string text = status.encode();
                            reply(xpc::Data(text.begin(), text.end()));
                        };
                    }) {}

    std::unique_ptr<xpc::ServiceConnection> connect(xpc::PeerCheck check = {}) {
        xpc::ConnectionOptions client;
        client.folder = folder.path;
        client.peerCheck = check;
        return std::make_unique<xpc::ServiceConnection>("com.morvatek.ostrel.fanhelper", check, client);
    }

    xpc::testing::SocketFolder folder;
    std::atomic<bool> silent{false};
    std::mutex mutex;
    std::vector<std::string> selectors; // guarded by mutex

private:
    static xpc::ListenerOptions options(const std::filesystem::path& path) {
        xpc::ListenerOptions result;
        result.folder = path;
        return result;
    }
    // Declared last because its handler uses the members above: they exist before it starts
    // listening and outlive it on destruction.
    xpc::ServiceListener listener_;
};

TEST(CoolingWireCall, AsksForTheStatusOrTheHandBackAndDecodesTheReply) {
    Daemon daemon;
    EXPECT_FALSE(CoolingWire(daemon.connect(), nullptr).call(false).controlling);
    const FanHelperStatus restored = CoolingWire(daemon.connect(), nullptr).call(true);
    EXPECT_TRUE(restored.controlling);
    EXPECT_EQ(restored.helperBuild, "91");
    // The handler may run on another thread, so the list is read under the same lock.
    std::lock_guard lock(daemon.mutex);
    EXPECT_EQ(daemon.selectors, (std::vector<std::string>{"statusWithReply:", "restoreSystemWithReply:"}));
}

TEST(CoolingWireCall, FailsWithinItsLimitWhenNobodyAnswersOrThePeerIsRefused) {
    Daemon daemon;
    daemon.silent = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { CoolingWire(daemon.connect(), nullptr, 200ms).call(false); }), CoolingWire::noResponse);
    // This is real time: two seconds leaves a slow machine ample room over the 200 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // The daemon would answer again, so the failure comes from the peer check and must not look
    // like a timeout.
    daemon.silent = false;
    const std::string refused = failureOf(
        [&] { CoolingWire(daemon.connect([](const xpc::PeerCredentials&) { return false; }), nullptr, 1s).call(false); });
    EXPECT_FALSE(refused.empty());
    EXPECT_NE(refused, CoolingWire::noResponse);
    EXPECT_EQ(failureOf([] { CoolingWire(nullptr, nullptr).call(false); }), CoolingWire::unavailable);
}

} // namespace
} // namespace ostrel::updater
