#pragma once

// Test support (linked only by tests): a simulated Mac inside the test process, or one behind a
// socket of the test's own, installed as the link every hardware stand-in uses.
//
// Threads: a fixture is created and destroyed on the test's thread; its channels may be used
// from any thread (each channel's reply queue has its own mutex).

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/SMC/MachineLink.hpp"
#include "Simulator/MachineServer.hpp"
#include "Simulator/MachineService.hpp"

namespace ostrel::sim::testing {

// Connections straight into a MachineService, as a peer with the given uid.
// Channels keep the service alive, so a listener thread that outlives the test's machine
// never touches a destroyed one; shutDown() makes their receive() return false.
class InProcessLink final : public machine::Link {
public:
    explicit InProcessLink(std::shared_ptr<MachineService> service) : service_(std::move(service)) {}
    std::unique_ptr<machine::Channel> connect() override;

    void setUid(std::uint32_t uid) { uid_ = uid; }
    // An unreachable machine refuses every new connection.
    void setReachable(bool reachable) { reachable_ = reachable; }
    // Closes every channel made so far, as a machine that quits closes its sockets.
    void shutDown();

    struct Mailbox;

private:
    std::shared_ptr<MachineService> service_;
    std::atomic<std::uint32_t> uid_{0};
    std::atomic<bool> reachable_{true};
    std::mutex mailboxesMutex_;
    std::vector<std::weak_ptr<Mailbox>> mailboxes_; // guarded by mailboxesMutex_
};

// A simulated Mac in this process, with time moved only by advance().
class InProcessMachine {
public:
    explicit InProcessMachine(const std::string& profile);
    explicit InProcessMachine(MachineProfile profile);
    ~InProcessMachine();
    InProcessMachine(const InProcessMachine&) = delete;
    InProcessMachine& operator=(const InProcessMachine&) = delete;

    MachineService& service() { return *service_; }
    InProcessLink& link() { return *link_; }
    void advance(double seconds) { service_->advance(seconds); }
    template <typename F>
    auto withMachine(F&& f) {
        return service_->withMachine(std::forward<F>(f));
    }

private:
    std::shared_ptr<MachineService> service_;
    std::shared_ptr<InProcessLink> link_;
};

// A simulated Mac behind a real socket at a private path, served on a thread of this process.
class SocketMachine {
public:
    SocketMachine(const std::string& profile, std::string path);
    ~SocketMachine();
    SocketMachine(const SocketMachine&) = delete;
    SocketMachine& operator=(const SocketMachine&) = delete;

    MachineService& service() { return *service_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<MachineService> service_;
    std::unique_ptr<MachineServer> server_;
    std::thread thread_;
};

} // namespace ostrel::sim::testing
