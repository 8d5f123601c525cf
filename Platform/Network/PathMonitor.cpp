/*
 * Decides from the kernel's interfaces, addresses and routes whether the network is usable, and
 * watches for changes. The reader thread that `start` launches loops: it takes a fresh snapshot
 * with three dumps, queues a report if the answer differs from the last one, then sleeps in poll
 * until a routing message or the stop descriptor wakes it. The reader and the queued reports refer
 * to the shared state only weakly. `cancel` is final: a cancelled monitor cannot be started again.
 */
#include "Platform/Network/Network.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::network {

// Looks for a default route first, then for one interface that is up, not loopback and itself has
// a global address. The route is not tied to an interface, since `Route` carries no index. Empty
// lists give false.
bool satisfied(const std::vector<Interface>& interfaces, const std::vector<Address>& addresses,
               const std::vector<Route>& routes) {
    bool route = false;
    for (const auto& r : routes) route = route || r.isDefault;
    if (!route) return false;
    for (const auto& interface : interfaces) {
        if (!interface.up || interface.loopback) continue;
        for (const auto& address : addresses)
            if (address.interfaceIndex == interface.index && address.global) return true;
    }
    return false;
}

namespace {

class Socket {
public:
    explicit Socket(unsigned groups) {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = groups;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Sends one dump request and calls `each` with every message of the answer; false on failure.
template <typename Each>
bool dump(int fd, std::uint16_t type, unsigned char family, Each each) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // NLMSG_LENGTH counts the 16-byte header and the 1-byte body, 17 in all, without the padding
    // at the end of the struct.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = family;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;
    alignas(nlmsghdr) char buffer[32768];
    // A dump answer can span several datagrams, so reading goes on until NLMSG_DONE. That also
    // leaves the socket ready for the next dump, as answers are not matched by sequence number.
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, static_cast<unsigned>(n));
             message = NLMSG_NEXT(message, n)) {
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) return false;
            each(message);
        }
    }
}

bool routeTableIsMain(const nlmsghdr* message, const rtmsg* route) {
    // rtm_table has only eight bits. A larger table id, say 1000, comes in full in the RTA_TABLE
    // attribute, which therefore overrides the header field.
    std::uint32_t table = route->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        if (attribute->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(attribute), sizeof table);
    return table == RT_TABLE_MAIN;
}

} // namespace

bool currentlySatisfied() {
    Socket socket(0);
    if (socket.fd() < 0) return false;
    std::vector<Interface> interfaces;
    std::vector<Address> addresses;
    std::vector<Route> routes;
    // The dumps share one socket and run one after another. The first failure skips the rest
    // through `ok`, and an incomplete snapshot counts as not satisfied.
    bool ok = dump(socket.fd(), RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) return;
        auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
        interfaces.push_back({link->ifi_index, (link->ifi_flags & IFF_UP) != 0, (link->ifi_flags & IFF_LOOPBACK) != 0});
    });
    ok = ok && dump(socket.fd(), RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* message) {
             if (message->nlmsg_type != RTM_NEWADDR) return;
             auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
             addresses.push_back({static_cast<int>(address->ifa_index), address->ifa_scope == RT_SCOPE_UNIVERSE});
         });
    ok = ok && dump(socket.fd(), RTM_GETROUTE, AF_UNSPEC, [&](const nlmsghdr* message) {
             if (message->nlmsg_type != RTM_NEWROUTE) return;
             auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
             routes.push_back(
                 {route->rtm_dst_len == 0 && route->rtm_type == RTN_UNICAST && routeTableIsMain(message, route)});
         });
    return ok && satisfied(interfaces, addresses, routes);
}

struct PathMonitor::State {
    Handler handler;
    std::mutex mutex; // guards `thread` and `stopFd`
    std::thread thread;
    int stopFd = -1;
    std::atomic<bool> cancelled{false};
};

PathMonitor::PathMonitor(Handler handler) : state_(std::make_shared<State>()) { state_->handler = std::move(handler); }

PathMonitor::~PathMonitor() { cancel(); }

void PathMonitor::start(dispatch::Queue& queue) {
    std::lock_guard lock(state_->mutex);
    if (state_->thread.joinable() || state_->cancelled) return;
    state_->stopFd = ::eventfd(0, EFD_CLOEXEC);
    std::weak_ptr<State> weak = state_;
    int stopFd = state_->stopFd;
    // The queue is captured by reference, so it must outlive the reader, which ends when `cancel`
    // has joined it.
    state_->thread = dispatch::startThread([weak, stopFd, &queue] {
        // Joined to the groups before the first snapshot, so a change that falls between a
        // snapshot and poll is already waiting on the socket and wakes it.
        Socket events(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
        std::optional<bool> last;
        for (;;) {
            bool now = currentlySatisfied();
            // An empty optional differs from both true and false, so the first pass reports
            // whatever it finds.
            if (now != last) {
                last = now;
                queue.async([weak, now] {
                    // Checked when the task runs, so reports still queued at `cancel` are dropped.
                    // The locked pointer keeps the state alive during the handler.
                    auto state = weak.lock();
                    if (state && !state->cancelled) state->handler(now);
                });
            }
            pollfd fds[2] = {{stopFd, POLLIN, 0}, {events.fd(), POLLIN, 0}};
            // Without a routing socket only the stop descriptor is watched, and the first report
            // stays the only one.
            if (::poll(fds, events.fd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            if (fds[1].revents) {
                // Drain the burst; the state is read afresh below.
                alignas(nlmsghdr) char buffer[32768];
                while (::recv(events.fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
            }
        }
    });
}

void PathMonitor::cancel() {
    std::thread thread;
    int stopFd;
    {
        // Swapping the thread and descriptor out under the lock lets a single caller stop and join
        // the reader; a second call finds nothing to do.
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        thread.swap(state_->thread);
        stopFd = state_->stopFd;
        state_->stopFd = -1;
    }
    if (stopFd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    // Closed only after the join, since the reader polls the descriptor by number and a closed
    // number can be reused.
    if (stopFd >= 0) ::close(stopFd);
}

} // namespace ostrel::network
