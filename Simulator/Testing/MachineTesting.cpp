/*
 * Connects tests to a MachineService either by direct calls or through a real socket. In process,
 * a channel passes each frame to the service and puts the reply, along with frames the service
 * sends through the session's callback, into one mailbox that receive() empties. The link holds
 * weak references to these mailboxes so that shutDown() can wake blocked readers. Both fixtures
 * install their link when built and uninstall it before they stop what lies behind it.
 */
#include "Simulator/Testing/MachineTesting.hpp"

#include <condition_variable>
#include <deque>
#include <stdexcept>

namespace ostrel::sim::testing {

struct InProcessLink::Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<machine::Frame> frames; // guarded by mutex
    bool closed = false;               // guarded by mutex

    // Frames posted after close() are dropped; those already queued can still be received.
    void post(const machine::Frame& frame) {
        std::lock_guard lock(mutex);
        if (closed) return;
        frames.push_back(frame);
        ready.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        ready.notify_all();
    }
};

namespace {

class InProcessChannel final : public machine::Channel {
public:
    InProcessChannel(std::shared_ptr<MachineService> service, std::shared_ptr<InProcessLink::Mailbox> mailbox,
                     std::uint32_t uid)
        : service_(std::move(service)), mailbox_(std::move(mailbox)) {
        // The callback holds the mailbox weakly, so it cannot keep the queue alive once the
        // channel is gone.
        std::weak_ptr<InProcessLink::Mailbox> weak = mailbox_;
        session_ = service_->open(uid, 0, [weak](const machine::Frame& frame) {
            if (auto box = weak.lock()) box->post(frame);
            return true;
        });
    }
    ~InProcessChannel() override { service_->close(session_); }
    InProcessChannel(const InProcessChannel&) = delete;
    InProcessChannel& operator=(const InProcessChannel&) = delete;

    bool send(const machine::Frame& frame) override {
        {
            // The lock covers only the closed check. post() takes the same non-recursive mutex, so
            // holding it through the reply below would deadlock.
            std::lock_guard lock(mailbox_->mutex);
            if (mailbox_->closed) return false;
        }
        if (auto reply = service_->handle(*session_, frame)) mailbox_->post(*reply);
        return true;
    }

    bool receive(machine::Frame& frame) override {
        std::unique_lock lock(mailbox_->mutex);
        mailbox_->ready.wait(lock, [this] { return !mailbox_->frames.empty() || mailbox_->closed; });
        // Woken by close() with frames still queued, the reader gets those first and false only
        // once the queue is empty.
        if (mailbox_->frames.empty()) return false;
        frame = std::move(mailbox_->frames.front());
        mailbox_->frames.pop_front();
        return true;
    }

private:
    std::shared_ptr<MachineService> service_;
    std::shared_ptr<InProcessLink::Mailbox> mailbox_;
    std::shared_ptr<Session> session_;
};

} // namespace

std::unique_ptr<machine::Channel> InProcessLink::connect() {
    if (!reachable_) return nullptr;
    auto mailbox = std::make_shared<Mailbox>();
    {
        std::lock_guard lock(mailboxesMutex_);
        // Pruning here keeps the list from growing with mailboxes whose channels are gone.
        std::erase_if(mailboxes_, [](const auto& weak) { return weak.expired(); });
        mailboxes_.push_back(mailbox);
    }
    return std::make_unique<InProcessChannel>(service_, std::move(mailbox), uid_);
}

void InProcessLink::shutDown() {
    reachable_ = false;
    std::lock_guard lock(mailboxesMutex_);
    for (const auto& weak : mailboxes_)
        if (auto mailbox = weak.lock()) mailbox->close();
    mailboxes_.clear();
}

InProcessMachine::InProcessMachine(const std::string& profile) : InProcessMachine(MachineProfile::named(profile)) {}

InProcessMachine::InProcessMachine(MachineProfile profile)
    : service_(std::make_shared<MachineService>(std::move(profile), false)),
      link_(std::make_shared<InProcessLink>(service_)) {
    machine::installLink(link_);
}

InProcessMachine::~InProcessMachine() {
    machine::installLink(nullptr);
    link_->shutDown();
}

SocketMachine::SocketMachine(const std::string& profile, std::string path)
    : path_(std::move(path)), service_(std::make_unique<MachineService>(MachineProfile::named(profile), true)),
      server_(std::make_unique<MachineServer>(*service_, path_)) {
    std::string error;
    // Listening comes before the thread starts, so a failure can throw without destroying a
    // joinable thread, which would terminate the process.
    if (!server_->listen(error)) throw std::runtime_error(error);
    thread_ = std::thread([this] { server_->run(); });
    machine::installLink(machine::socketLink(path_));
}

SocketMachine::~SocketMachine() {
    machine::installLink(nullptr);
    // stop() must come before join(), which waits for run() to return.
    server_->stop();
    thread_.join();
}

} // namespace ostrel::sim::testing
