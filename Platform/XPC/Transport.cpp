#include "Platform/XPC/Frame.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::xpc {
namespace {

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& folder, const std::string& serviceName) {
    if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
        serviceName.find('/') != std::string::npos || serviceName.find('\0') != std::string::npos)
        return std::nullopt;
    std::string path = (folder / serviceName).string();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    return address;
}

// Only root (or the running user itself, for tests) may own the folder, and nobody else may write it:
// then only that owner can publish a service there.
bool folderIsSafe(const std::filesystem::path& folder) {
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<PeerCredentials> peerOf(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

// Writes a whole frame. On a non-blocking socket a full buffer fails the write rather than waiting.
bool writeAll(int fd, const Data& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void deliver(dispatch::Queue* target, std::function<void()> work) {
    (target ? *target : deliveryQueue()).async(std::move(work));
}

// Waits until what was queued for delivery has run, so that no handler runs after its owner is gone;
// on the delivery queue itself there is nothing to wait for.
void flush(dispatch::Queue* target) {
    dispatch::Queue& queue = target ? *target : deliveryQueue();
    if (!queue.isCurrent()) queue.sync([] {});
}

} // namespace

std::string_view describe(Error error) {
    switch (error) {
    case Error::interrupted: return "Connection interrupted";
    case Error::invalid: return "Connection invalid";
    }
    return "Connection invalid";
}

dispatch::Queue& deliveryQueue() {
    static auto* queue = new dispatch::Queue("ostrel.xpc", dispatch::QualityOfService::userInitiated);
    return *queue; // never destroyed: I/O threads may still deliver during exit
}

// ---------------------------------------------------------------------------------------------------
// Client

struct SyncSlot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Message> message;
};

struct Connection::State {
    std::string serviceName;
    Options options;
    int fd = -1;
    std::thread reader;
    std::mutex writeMutex; // one frame at a time on the socket

    std::mutex mutex; // guards everything below
    bool open = false;
    std::optional<PeerCredentials> peer;
    std::uint64_t nextId = 0;
    struct Pending {
        ReplyHandler handler;
        std::shared_ptr<SyncSlot> slot;
    };
    std::map<std::uint64_t, Pending> pending;
    std::function<void(Error)> eventHandler;
    bool eventDelivered = false;

    void complete(Pending entry, Message message) {
        if (entry.slot) {
            std::lock_guard lock(entry.slot->mutex);
            entry.slot->message = std::move(message);
            entry.slot->done.notify_all();
        } else if (entry.handler) {
            deliver(options.target, [handler = std::move(entry.handler), message = std::move(message)] { handler(message); });
        }
    }

    // Ends the connection: every request in flight and the event handler learn `error` once.
    void fail(Error error) {
        std::map<std::uint64_t, Pending> failed;
        std::function<void(Error)> handler;
        {
            std::lock_guard lock(mutex);
            if (open) ::shutdown(fd, SHUT_RDWR); // wakes the reader
            open = false;
            failed.swap(pending);
            if (!eventDelivered) {
                eventDelivered = true;
                handler = std::move(eventHandler);
            }
        }
        for (auto& [id, entry] : failed) complete(std::move(entry), Message{error, peer.value_or(PeerCredentials{}), 0});
        if (handler) deliver(options.target, [handler = std::move(handler), error] { handler(error); });
    }

    void readLoop() {
        frame::Reader frames;
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            frames.append(buffer.data(), static_cast<std::size_t>(got));
            frame::Frame frame;
            frame::Reader::Status status;
            while ((status = frames.next(frame)) == frame::Reader::Status::frame) {
                if (frame.kind != frame::reply) return fail(Error::interrupted);
                auto value = decode(frame.body);
                if (!value || !value->dictionary()) return fail(Error::interrupted);
                Pending entry;
                {
                    std::lock_guard lock(mutex);
                    auto it = pending.find(frame.id);
                    if (it == pending.end()) continue; // its waiter gave up
                    entry = std::move(it->second);
                    pending.erase(it);
                }
                complete(std::move(entry), Message{std::move(*value->dictionary()), *peer, 0});
            }
            if (status == frame::Reader::Status::broken) return fail(Error::interrupted);
        }
        fail(Error::interrupted);
    }

    // Registers a request and writes it; the entry is completed with an error when that fails.
    void start(const Dictionary& message, Pending entry) {
        Data body = encode(Object(message));
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (open && body.size() <= maxBody) {
                id = ++nextId;
                pending.emplace(id, std::move(entry));
            }
        }
        if (id == 0) return complete(std::move(entry), Message{Error::invalid, peer.value_or(PeerCredentials{}), 0});
        bool written;
        {
            std::lock_guard lock(writeMutex);
            written = writeAll(fd, frame::make(frame::request, id, body));
        }
        if (!written) fail(Error::interrupted);
    }
};

Connection::Connection(std::string serviceName, Options options) : state_(std::make_shared<State>()) {
    state_->serviceName = std::move(serviceName);
    state_->options = std::move(options);
    auto address = socketAddress(state_->options.folder, state_->serviceName);
    if (!address || !folderIsSafe(state_->options.folder)) return;
    // Non-blocking while connecting: a service that stopped accepting (a frozen daemon with a full
    // backlog) fails the connection at once instead of holding the caller's thread.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return;
    }
    auto peer = peerOf(fd);
    if (!peer || (state_->options.peerCheck && !state_->options.peerCheck(*peer))) {
        ::close(fd); // refused before a byte is sent or read
        return;
    }
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(state_->options.sendTimeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(state_->options.sendTimeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    state_->fd = fd;
    state_->peer = peer;
    state_->open = true;
    state_->reader = dispatch::startThread([state = state_.get()] { state->readLoop(); });
}

Connection::Connection(std::string serviceName, std::filesystem::path folder)
    : Connection(std::move(serviceName), Options{std::move(folder), {}, nullptr, std::chrono::milliseconds(2000)}) {}

Connection::~Connection() {
    invalidate();
    if (state_->reader.joinable()) state_->reader.join();
    if (state_->fd >= 0) ::close(state_->fd);
    flush(state_->options.target);
}

void Connection::setEventHandler(std::function<void(Error)> handler) {
    std::lock_guard lock(state_->mutex);
    if (!state_->eventDelivered) state_->eventHandler = std::move(handler);
}

void Connection::send(const Dictionary& message, ReplyHandler reply) { state_->start(message, {std::move(reply), nullptr}); }

std::optional<Message> Connection::sendSync(const Dictionary& message, std::chrono::milliseconds timeout) {
    auto slot = std::make_shared<SyncSlot>();
    state_->start(message, {nullptr, slot});
    std::unique_lock lock(slot->mutex);
    if (slot->done.wait_for(lock, timeout, [&] { return slot->message.has_value(); })) return std::move(slot->message);
    lock.unlock();
    std::lock_guard stateLock(state_->mutex);
    std::erase_if(state_->pending, [&](const auto& entry) { return entry.second.slot == slot; });
    return std::nullopt;
}

void Connection::invalidate() { state_->fail(Error::invalid); }

std::optional<PeerCredentials> Connection::peer() const {
    std::lock_guard lock(state_->mutex);
    return state_->peer;
}

// ---------------------------------------------------------------------------------------------------
// Server

struct Peer::State : std::enable_shared_from_this<Peer::State> {
    int fd = -1;
    PeerCredentials credentials;
    dispatch::Queue* target = nullptr;
    frame::Reader frames; // touched only by the listener's thread

    std::mutex mutex; // guards the three fields below and the socket's lifetime
    std::function<void(const Message&)> handler;
    bool closed = false;
    bool finished = false; // the final event has been delivered

    void dispatchMessage(Message message) {
        deliver(target, [self = shared_from_this(), message = std::move(message)] {
            std::function<void(const Message&)> run;
            {
                std::lock_guard lock(self->mutex);
                run = self->handler;
            }
            if (run) run(message);
        });
    }
};

void Peer::setEventHandler(std::function<void(const Message&)> handler) {
    std::lock_guard lock(state_->mutex);
    if (!state_->finished) state_->handler = std::move(handler);
}

bool Peer::reply(const Message& request, const Dictionary& reply) {
    if (request.replyId == 0) return false;
    Data body = encode(Object(reply));
    if (body.size() > maxBody) return false;
    Data bytes = frame::make(frame::reply, request.replyId, body);
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    // The socket does not block: a peer that leaves its replies unread is cut off, never waited for.
    if (writeAll(state_->fd, bytes)) return true;
    ::shutdown(state_->fd, SHUT_RDWR);
    return false;
}

void Peer::cancel() {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) ::shutdown(state_->fd, SHUT_RDWR); // the listener's thread then closes it
}

struct Listener::State {
    std::string serviceName;
    Options options;
    ConnectionHandler onConnection;
    std::filesystem::path socketPath;
    ino_t socketInode = 0;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
    // Only the listener's thread touches the peers.
    std::map<int, std::pair<std::shared_ptr<Peer::State>, std::shared_ptr<Peer>>> peers;

    void close(int fd) {
        auto it = peers.find(fd);
        if (it == peers.end()) return;
        std::shared_ptr<Peer::State> state = std::move(it->second.first);
        std::shared_ptr<Peer> peer = std::move(it->second.second);
        peers.erase(it);
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            ::close(state->fd);
        }
        // The last event; afterwards the handler is dropped, with whatever it holds.
        deliver(options.target, [state, peer, credentials = state->credentials] {
            std::function<void(const Message&)> run;
            {
                std::lock_guard lock(state->mutex);
                run = std::move(state->handler);
                state->finished = true;
            }
            if (run) run(Message{Error::invalid, credentials, 0});
        });
    }

    void accept() {
        for (;;) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            auto credentials = peerOf(fd);
            if (!credentials || (options.peerCheck && !options.peerCheck(*credentials))) {
                ::close(fd); // refused before a byte is read
                continue;
            }
            auto state = std::make_shared<Peer::State>();
            state->fd = fd;
            state->credentials = *credentials;
            state->target = options.target;
            auto peer = std::make_shared<Peer>(state, *credentials);
            peers.emplace(fd, std::make_pair(state, peer));
            deliver(options.target, [handler = onConnection, peer] { handler(peer); });
        }
    }

    void read(int fd) {
        auto state = peers.at(fd).first;
        std::uint8_t buffer[16 * 1024];
        // A bounded amount per round, so one busy peer cannot starve the others.
        for (int round = 0; round < 8; ++round) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got <= 0) return close(fd);
            state->frames.append(buffer, static_cast<std::size_t>(got));
            frame::Frame frame;
            frame::Reader::Status status;
            while ((status = state->frames.next(frame)) == frame::Reader::Status::frame) {
                auto value = frame.kind == frame::reply ? std::nullopt : decode(frame.body);
                if (!value || !value->dictionary()) return close(fd);
                std::uint64_t replyId = frame.kind == frame::request ? (frame.id == 0 ? ~0ULL : frame.id) : 0;
                state->dispatchMessage(Message{std::move(*value->dictionary()), state->credentials, replyId});
            }
            if (status == frame::Reader::Status::broken) return close(fd);
        }
    }

    void loop() {
        for (;;) {
            std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
            for (const auto& [fd, entry] : peers) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) accept();
            for (std::size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents) read(fds[i].fd);
        }
    }
};

Listener::Listener(std::string serviceName, Options options, ConnectionHandler onConnection)
    : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.serviceName = std::move(serviceName);
    s.options = std::move(options);
    s.onConnection = std::move(onConnection);
    auto fail = [](int code, const char* what) { throw std::system_error(code, std::generic_category(), what); };

    auto address = socketAddress(s.options.folder, s.serviceName);
    if (!address) fail(EINVAL, "invalid service name");
    if (::mkdir(s.options.folder.c_str(), 0755) == 0) ::chmod(s.options.folder.c_str(), 0755);
    if (!folderIsSafe(s.options.folder)) fail(EPERM, "service folder is not protected");
    s.socketPath = s.options.folder / s.serviceName;

    struct stat existing{};
    if (::lstat(s.socketPath.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) fail(EEXIST, "service path is taken");
        Connection probe(s.serviceName, s.options.folder);
        if (probe.peer()) fail(EADDRINUSE, "service is already published");
        ::unlink(s.socketPath.c_str()); // left by a listener that died
    }
    s.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listenFd < 0) fail(errno, "socket");
    if (::bind(s.listenFd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        int code = errno;
        ::close(s.listenFd);
        fail(code, "bind");
    }
    struct stat published{};
    if (::chmod(s.socketPath.c_str(), 0666) != 0 || ::lstat(s.socketPath.c_str(), &published) != 0 ||
        ::listen(s.listenFd, 64) != 0) {
        int code = errno;
        ::close(s.listenFd);
        ::unlink(s.socketPath.c_str());
        fail(code, "listen");
    }
    s.socketInode = published.st_ino;
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    s.thread = dispatch::startThread([state = state_.get()] { state->loop(); });
}

Listener::~Listener() {
    auto& s = *state_;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(s.wakeFd, &one, sizeof one);
    s.thread.join();
    while (!s.peers.empty()) s.close(s.peers.begin()->first);
    flush(s.options.target);
    ::close(s.listenFd);
    ::close(s.wakeFd);
    // Remove the socket only while it is still the one this listener published.
    struct stat current{};
    if (::lstat(s.socketPath.c_str(), &current) == 0 && current.st_ino == s.socketInode) ::unlink(s.socketPath.c_str());
}

const std::filesystem::path& Listener::socketPath() const { return state_->socketPath; }

} // namespace ostrel::xpc
