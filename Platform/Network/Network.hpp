#pragma once

// Watches whether a network path is available, from the kernel's routing messages (rtnetlink).
// The path is satisfied when a non-loopback interface is up with a global address and there is a
// default route. The handler gets the state once after `start` and again whenever it changes.
//
// Threads: one reader thread per started monitor waits for routing messages; the handler runs on
// the queue given to `start`. `cancel` (also run by the destructor) may be called from any thread
// but the handler's queue while a handler is waiting on it.

#include "Platform/Dispatch/Dispatch.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace ostrel::network {

struct Interface {
    int index = 0;
    bool up = false;
    bool loopback = false;
};

struct Address {
    int interfaceIndex = 0;
    bool global = false; // scope "universe"
};

struct Route {
    bool isDefault = false; // a route of the main table with an empty destination prefix
};

// The decision alone, on what the kernel reported.
bool satisfied(const std::vector<Interface>& interfaces, const std::vector<Address>& addresses,
               const std::vector<Route>& routes);

// What the kernel reports now; false when it cannot be asked.
bool currentlySatisfied();

class PathMonitor {
public:
    using Handler = std::function<void(bool satisfied)>;

    explicit PathMonitor(Handler handler);
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    void start(dispatch::Queue& queue);
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace ostrel::network
