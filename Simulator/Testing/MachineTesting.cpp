#include "Simulator/Testing/MachineTesting.hpp"

#include <condition_variable>
#include <deque>
#include <stdexcept>

namespace ostrel::sim::testing {

namespace {

struct Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<machine::Frame> frames; // guarded by mutex
    bool closed = false;               // guarded by mutex

    void post(const machine::Frame& frame) {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
        ready.notify_all();
    }
};

class InProcessChannel final : public machine::Channel {
public:
    InProcessChannel(MachineService& service, std::uint32_t uid) : service_(service), mailbox_(std::make_shared<Mailbox>()) {
        std::weak_ptr<Mailbox> weak = mailbox_;
        session_ = service_.open(uid, 0, [weak](const machine::Frame& frame) {
            if (auto box = weak.lock()) box->post(frame);
            return true;
        });
    }
    ~InProcessChannel() override { service_.close(session_); }
    InProcessChannel(const InProcessChannel&) = delete;
    InProcessChannel& operator=(const InProcessChannel&) = delete;

    bool send(const machine::Frame& frame) override {
        if (auto reply = service_.handle(*session_, frame)) mailbox_->post(*reply);
        return true;
    }

    bool receive(machine::Frame& frame) override {
        std::unique_lock lock(mailbox_->mutex);
        mailbox_->ready.wait(lock, [this] { return !mailbox_->frames.empty(); });
        frame = std::move(mailbox_->frames.front());
        mailbox_->frames.pop_front();
        return true;
    }

private:
    MachineService& service_;
    std::shared_ptr<Mailbox> mailbox_;
    std::shared_ptr<Session> session_;
};

} // namespace

std::unique_ptr<machine::Channel> InProcessLink::connect() {
    if (!reachable_) return nullptr;
    return std::make_unique<InProcessChannel>(service_, uid_);
}

InProcessMachine::InProcessMachine(const std::string& profile) : InProcessMachine(MachineProfile::named(profile)) {}

InProcessMachine::InProcessMachine(MachineProfile profile)
    : service_(std::make_unique<MachineService>(std::move(profile), false)),
      link_(std::make_shared<InProcessLink>(*service_)) {
    machine::installLink(link_);
}

InProcessMachine::~InProcessMachine() { machine::installLink(nullptr); }

SocketMachine::SocketMachine(const std::string& profile, std::string path)
    : path_(std::move(path)), service_(std::make_unique<MachineService>(MachineProfile::named(profile), true)),
      server_(std::make_unique<MachineServer>(*service_, path_)) {
    std::string error;
    if (!server_->listen(error)) throw std::runtime_error(error);
    thread_ = std::thread([this] { server_->run(); });
    machine::installLink(machine::socketLink(path_));
}

SocketMachine::~SocketMachine() {
    machine::installLink(nullptr);
    server_->stop();
    thread_.join();
}

} // namespace ostrel::sim::testing
