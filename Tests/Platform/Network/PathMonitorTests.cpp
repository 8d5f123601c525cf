/*
 * Checks the rule that decides whether the network is usable, first on made-up tables and then
 * against the real kernel. The second test changes links and routes with the ip tool and waits for
 * PathMonitor to report each change. Reports arrive on the main queue, so waitFor has to run that
 * queue for them to be seen.
 */
#include "Platform/Network/Network.hpp"
#include "Tests/Support/Eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sched.h>

namespace ostrel::network {
namespace {

TEST(NetworkPath, SatisfiedNeedsAnUpInterfaceWithAGlobalAddressAndADefaultRoute) {
    // Interface 1 is the loopback and interface 2 an ordinary link, both up. Each failing case
    // below except the last spoils one condition; "loopback alone" even has a global address, but
    // on interface 1.
    const std::vector<Interface> ethernet = {{1, true, true}, {2, true, false}};
    struct Case {
        std::string name;
        std::vector<Interface> interfaces;
        std::vector<Address> addresses;
        std::vector<Route> routes;
        bool satisfied;
    };
    const Case cases[] = {
        {"connected", ethernet, {{2, true}}, {{true}}, true},
        {"no default route", ethernet, {{2, true}}, {{false}}, false},
        {"link-local address only", ethernet, {{2, false}}, {{true}}, false},
        {"loopback alone", ethernet, {{1, true}}, {{true}}, false},
        {"interface down", {{1, true, true}, {2, false, false}}, {{2, true}}, {{true}}, false},
        {"nothing", {}, {}, {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(satisfied(c.interfaces, c.addresses, c.routes), c.satisfied) << c.name;
}

// Runs the main queue until the monitor has reported `expected`.
bool waitFor(const std::optional<bool>& seen, bool expected) {
    const auto deadline = std::chrono::steady_clock::now() + ostrel::testing::scaled(ostrel::testing::settleLimit);
    while (std::chrono::steady_clock::now() < deadline) {
        // runMain blocks until stopped, so a stop is queued 20 ms ahead each time round. Reports
        // are handled in that slice, then the value and the deadline are checked again.
        dispatch::Queue::main().asyncAfter(std::chrono::milliseconds(20), [] { dispatch::Queue::stopMain(); });
        dispatch::Queue::runMain();
        if (seen == expected) return true;
    }
    return false;
}

// In a network namespace of the test's own: loopback only, then a link with an address and a
// default route, then the route removed.
TEST(NetworkPath, MonitorFollowsTheKernelInAPrivateNamespace) {
    // From here on this thread sees only the new, empty namespace, and the ip commands it starts
    // inherit it, so the machine's own network stays untouched.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto ip = [](const std::string& arguments) {
        return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    };
    ASSERT_TRUE(ip("link set lo up"));
    // Starts empty, which equals neither true nor false, so the first wait succeeds only if the
    // monitor reports the initial state unasked.
    std::optional<bool> seen;
    PathMonitor monitor([&](bool satisfied) { seen = satisfied; });
    monitor.start(dispatch::Queue::main());
    EXPECT_TRUE(waitFor(seen, false));

    ASSERT_TRUE(ip("link add ostrel0 type veth peer name ostrel1"));
    ASSERT_TRUE(ip("addr add 192.0.2.5/24 dev ostrel0"));
    // A veth link has a carrier only when both ends are up. The default route comes after this
    // because its gateway must be reachable through a link that is up.
    ASSERT_TRUE(ip("link set ostrel1 up") && ip("link set ostrel0 up"));
    ASSERT_TRUE(ip("route add default via 192.0.2.1 dev ostrel0"));
    EXPECT_TRUE(waitFor(seen, true));
    EXPECT_TRUE(currentlySatisfied());

    ASSERT_TRUE(ip("route del default"));
    EXPECT_TRUE(waitFor(seen, false));
    monitor.cancel();
}

} // namespace
} // namespace ostrel::network
