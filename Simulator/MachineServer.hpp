#pragma once

// The simulated Mac's socket: accepts connections, learns each peer's uid and pid with
// SO_PEERCRED, and runs one thread per connection that hands frames to the MachineService.
//
// Threads: run() accepts on the calling thread; each connection has its own thread and a
// write mutex shared with the event sink. connectionsMutex_ guards the connection list.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Simulator/MachineService.hpp"

namespace ostrel::sim {

class MachineServer {
public:
    static constexpr std::size_t kMaxConnections = 128;
    // Every local user may connect; no one user may hold more than this many connections, and the
    // last kReservedForRoot slots are root's, so that the control channel always finds one.
    static constexpr std::size_t kMaxConnectionsPerUser = 16;
    static constexpr std::size_t kReservedForRoot = 16;

    MachineServer(MachineService& service, std::string path);
    ~MachineServer();
    MachineServer(const MachineServer&) = delete;
    MachineServer& operator=(const MachineServer&) = delete;

    // Binds and listens (mode 0666: every local user may read). False with a reason on failure.
    bool listen(std::string& error);
    // Accepts until stop(); then closes every connection and waits for its thread.
    void run();
    // From any thread or a signal-waiting thread.
    void stop();

private:
    struct Connection {
        int fd = -1;
        std::uint32_t uid = 0;
        std::int32_t pid = 0;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void serve(Connection& connection);
    // Called with connectionsMutex_ held.
    bool admits(std::uint32_t uid) const;
    void reap(bool all);

    MachineService& service_;
    std::string path_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex connectionsMutex_;
    std::list<Connection> connections_;
};

} // namespace ostrel::sim
