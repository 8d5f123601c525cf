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
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void serve(Connection& connection);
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
