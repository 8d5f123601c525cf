#include "Platform/XPC/Frame.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::xpc {
namespace {

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& folder, const std::string& serviceName) {
    if (serviceName.empty() || serviceName == "." || serviceName == ".." || serviceName.find('/') != std::string::npos ||
        serviceName.find('\0') != std::string::npos)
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
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder and every folder above it, as they really are (links resolved): each must be owned by
// root (or the running user) and closed to writing by others, or sticky above the folder itself, so
// that nobody else can move another socket into its place.
bool pathToFolderIsSafe(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(folder, error);
    if (error || !folderIsSafe(real)) return false;
    for (std::filesystem::path above = real.parent_path();; above = above.parent_path()) {
        struct stat info {};
        if (::lstat(above.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        if (info.st_uid != 0 && info.st_uid != ::geteuid()) return false;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
        if (above == above.root_path()) return true;
    }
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
    std::mutex writeMutex; // one frame at a time on the socket; guards the two fields below
    bool greeted = false;  // the listener's greeting has been answered: frames go out as they come
    Data unsent;           // frames sent before that, in order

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
            deliver(options.target,
                    [handler = std::move(entry.handler), message = std::move(message)] { handler(message); });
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

    // Returns the listener's nonce, followed by what was sent while it was awaited.
    bool answer(const frame::Frame& greeting) {
        if (greeting.kind != frame::greeting || greeting.body.size() != frame::nonceSize) return false;
        Data bytes = frame::make(frame::greeting, 0, greeting.body);
        std::lock_guard lock(writeMutex);
        bytes.insert(bytes.end(), unsent.begin(), unsent.end());
        unsent = Data();
        greeted = true;
        return writeAll(fd, bytes);
    }

    void readLoop() {
        frame::Reader frames;
        std::vector<std::uint8_t> buffer(64 * 1024);
        bool answered = false;
        for (;;) {
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            frames.append(buffer.data(), static_cast<std::size_t>(got));
            frame::Frame frame;
            frame::Reader::Status status;
            while ((status = frames.next(frame)) == frame::Reader::Status::frame) {
                if (!answered) {
                    if (!answer(frame)) return fail(Error::interrupted);
                    answered = true;
                    continue;
                }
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
        Data bytes = frame::make(frame::request, id, body);
        bool written = true;
        {
            std::lock_guard lock(writeMutex);
            // Nothing goes out before the listener's greeting has been read and answered.
            if (greeted) written = writeAll(fd, bytes);
            else unsent.insert(unsent.end(), bytes.begin(), bytes.end());
        }
        if (!written) fail(Error::interrupted);
    }
};

Connection::Connection(std::string serviceName, Options options) : state_(std::make_shared<State>()) {
    state_->serviceName = std::move(serviceName);
    state_->options = std::move(options);
    auto address = socketAddress(state_->options.folder, state_->serviceName);
    if (!address || !pathToFolderIsSafe(state_->options.folder)) return;
    // Non-blocking while connecting: a full backlog fails the attempt at once, and it is tried again
    // until the connect time-out, so a frozen daemon cannot hold the caller's thread for longer.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    auto deadline = std::chrono::steady_clock::now() + state_->options.connectTimeout;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
        if (errno != EAGAIN || std::chrono::steady_clock::now() + pause > deadline) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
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
    : Connection(std::move(serviceName), [&] {
          Options options;
          options.folder = std::move(folder);
          return options;
      }()) {}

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

void Connection::send(const Dictionary& message, ReplyHandler reply) {
    state_->start(message, {std::move(reply), nullptr});
}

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

namespace {

// Threads for judgements: one per judgement in progress, so a slow one never holds another. Idle
// threads wait a while for the next and then end. Never destroyed: jobs may finish during exit.
class Judges {
public:
    static Judges& shared() {
        static auto* judges = new Judges();
        return *judges;
    }

    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ >= jobs_.size()) return ready_.notify_one();
        dispatch::startThread([this] { work(); }).detach();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                ++idle_;
                bool got = ready_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
                --idle_;
                if (!got) return;
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

// Which program file a process runs, so that an exec in between is noticed; nothing when it is gone.
using ImageId = std::pair<dev_t, ino_t>;
std::optional<ImageId> imageOf(pid_t pid) {
    struct stat status {};
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (pid <= 0 || ::stat(exe.c_str(), &status) != 0) return std::nullopt;
    return ImageId{status.st_dev, status.st_ino};
}

// What judges and peers report back to the listener's thread, which alone touches the peers.
struct Control {
    int wakeFd = -1;
    std::mutex mutex; // guards everything below
    std::condition_variable idle;
    std::size_t judging = 0;
    struct Verdict {
        std::uint64_t serial = 0;
        bool passed = false;
        std::optional<Message> message; // none: the verdict on connecting
        std::optional<ImageId> image;   // what the judged process ran when its message was read
    };
    std::vector<Verdict> verdicts;
    std::vector<std::uint64_t> answered; // peers whose message in flight has been dealt with

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }
    void post(Verdict verdict) {
        {
            std::lock_guard lock(mutex);
            verdicts.push_back(std::move(verdict));
        }
        wake();
    }
    void finished(std::uint64_t serial) {
        {
            std::lock_guard lock(mutex);
            answered.push_back(serial);
        }
        wake();
    }
};

Data randomNonce() {
    Data nonce(frame::nonceSize);
    std::size_t filled = 0;
    while (filled < nonce.size()) {
        ssize_t got = ::getrandom(nonce.data() + filled, nonce.size() - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    return nonce;
}

std::optional<PeerCredentials> credentialsOf(msghdr& header) {
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_CREDENTIALS ||
            item->cmsg_len != CMSG_LEN(sizeof(ucred)))
            continue;
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
        return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
    }
    return std::nullopt;
}

} // namespace

struct Peer::State : std::enable_shared_from_this<Peer::State> {
    int fd = -1;
    std::uint64_t serial = 0;
    PeerCredentials credentials;
    dispatch::Queue* target = nullptr;
    std::shared_ptr<Control> control;
    // Touched only by the listener's thread.
    frame::Reader frames;
    PeerCredentials bufferedFrom;                   // the writer of the bytes `frames` holds
    std::optional<ImageId> bufferedImage;           // what that writer ran when its bytes were read
    std::optional<ImageId> image;                   // what the connecting process ran when it was accepted
    bool reading = false;                           // polled for input: no message in flight
    Data nonce;                                     // the greeting's, until the peer has answered it
    std::chrono::steady_clock::time_point answerBy; // when a peer that has not answered is cut off

    std::mutex mutex; // guards the fields below and the socket's lifetime
    std::function<void(const Message&)> handler;
    bool closed = false;
    bool finished = false;      // the final event has been delivered
    std::uint64_t awaiting = 0; // the reply id of the request in flight

    explicit State(std::size_t limit) : frames(limit) {}

    void dispatchMessage(Message message) {
        {
            std::lock_guard lock(mutex);
            awaiting = message.replyId;
        }
        deliver(target, [self = shared_from_this(), message = std::move(message)] {
            std::function<void(const Message&)> run;
            {
                std::lock_guard lock(self->mutex);
                run = self->handler;
            }
            if (run) run(message);
            if (message.replyId == 0) self->control->finished(self->serial);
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
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->awaiting != request.replyId) return false;
        state_->awaiting = 0;
        // The socket does not block: a peer that leaves its replies unread is cut off, never waited for.
        if (!writeAll(state_->fd, bytes)) {
            ::shutdown(state_->fd, SHUT_RDWR);
            return false;
        }
    }
    state_->control->finished(state_->serial);
    return true;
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
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::thread thread;
    bool stopping = false; // guarded by control->mutex
    // Only the listener's thread touches the peers and the peers being judged, by serial.
    std::map<std::uint64_t, std::pair<std::shared_ptr<Peer::State>, std::shared_ptr<Peer>>> peers;
    std::map<std::uint64_t, std::shared_ptr<Peer::State>> admitting;
    std::uint64_t nextSerial = 0;
    bool acceptBlocked = false; // out of descriptors: wait until a peer leaves

    // Runs `check` on a judge's thread and reports the verdict; with no check, passes at once.
    void judge(std::uint64_t serial, const PeerCredentials& credentials, std::optional<Message> message,
               std::optional<ImageId> image) {
        if (!options.peerCheck) return settle(Control::Verdict{serial, true, std::move(message), std::nullopt});
        {
            std::lock_guard lock(control->mutex);
            ++control->judging;
        }
        Judges::shared().post([control = control, check = options.peerCheck, serial, credentials, image,
                               message = std::move(message)]() mutable {
            bool passed = false;
            try {
                passed = check(credentials);
            } catch (...) {
            }
            control->post(Control::Verdict{serial, passed, std::move(message), image});
            std::lock_guard lock(control->mutex);
            if (--control->judging == 0) control->idle.notify_all();
        });
    }

    void closeFd(const std::shared_ptr<Peer::State>& state) {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        ::close(state->fd);
    }

    void close(std::uint64_t serial) {
        acceptBlocked = false;
        if (auto waiting = admitting.find(serial); waiting != admitting.end()) {
            closeFd(waiting->second);
            admitting.erase(waiting);
            return;
        }
        auto it = peers.find(serial);
        if (it == peers.end()) return;
        std::shared_ptr<Peer::State> state = std::move(it->second.first);
        std::shared_ptr<Peer> peer = std::move(it->second.second);
        peers.erase(it);
        closeFd(state);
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
        while (peers.size() + admitting.size() < options.maxPeers) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) acceptBlocked = true;
                return;
            }
            int on = 1;
            auto credentials = peerOf(fd);
            if (!credentials || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
                ::close(fd);
                continue;
            }
            auto state = std::make_shared<Peer::State>(options.maxMessageBody);
            state->fd = fd;
            state->serial = ++nextSerial;
            state->credentials = *credentials;
            state->bufferedFrom = *credentials;
            state->target = options.target;
            state->control = control;
            state->image = imageOf(credentials->pid);
            admitting.emplace(state->serial, state);
            judge(state->serial, *credentials, std::nullopt, state->image);
        }
    }

    // Sends the judged process its greeting. A byte that came before it was written without the
    // nonce, possibly by another program that the process ran before the one judged (exec keeps the
    // process id and the socket): such a peer is refused, as is one that has hung up already.
    bool greet(Peer::State& state) {
        std::uint8_t byte;
        if (::recv(state.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        state.nonce = randomNonce();
        state.answerBy = std::chrono::steady_clock::now() + options.connectTimeout;
        state.reading = true;
        return writeAll(state.fd, frame::make(frame::greeting, 0, state.nonce));
    }

    void admit(std::uint64_t serial, bool passed) {
        auto it = admitting.find(serial);
        if (it == admitting.end()) return;
        if (!passed || !greet(*it->second)) return close(serial); // refused before a byte is read
    }

    // The first frame must return the nonce, from the process that was judged (read() has made sure
    // it still runs what it ran then); only then is the peer handed on.
    void answered(Peer::State& state, const frame::Frame& answer) {
        if (answer.kind != frame::greeting || answer.body != state.nonce ||
            state.bufferedFrom.pid != state.credentials.pid)
            return close(state.serial);
        auto it = admitting.find(state.serial);
        if (it == admitting.end()) return;
        std::shared_ptr<Peer::State> shared = std::move(it->second);
        admitting.erase(it);
        shared->nonce.clear();
        auto peer = std::make_shared<Peer>(shared, shared->credentials);
        peers.emplace(shared->serial, std::make_pair(shared, peer));
        deliver(options.target, [handler = onConnection, peer] { handler(peer); });
        advance(*shared);
    }

    // Cuts off the peers whose answer is overdue; returns how long until the next one is, in
    // milliseconds for poll (-1: none is awaited).
    int expireUnanswered() {
        auto now = std::chrono::steady_clock::now();
        std::vector<std::uint64_t> overdue;
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& [serial, state] : admitting) {
            if (state->nonce.empty()) continue;
            if (state->answerBy <= now) overdue.push_back(serial);
            else if (!next || state->answerBy < *next) next = state->answerBy;
        }
        for (std::uint64_t serial : overdue) close(serial);
        if (!next) return -1;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
    }

    // Takes the next whole frame the peer sent, if one is buffered, and has its sender judged;
    // otherwise goes back to reading.
    void advance(Peer::State& state) {
        frame::Frame frame;
        frame::Reader::Status status = state.frames.next(frame);
        if (status == frame::Reader::Status::more) {
            state.reading = true;
            return;
        }
        if (status == frame::Reader::Status::broken) return close(state.serial);
        if (!state.nonce.empty()) return answered(state, frame);
        // A second greeting, like a reply, is not something a client sends.
        auto value = frame.kind == frame::reply || frame.kind == frame::greeting ? std::nullopt : decode(frame.body);
        if (!value || !value->dictionary()) return close(state.serial);
        std::uint64_t replyId = frame.kind == frame::request ? (frame.id == 0 ? ~0ULL : frame.id) : 0;
        state.reading = false;
        judge(state.serial, state.bufferedFrom, Message{std::move(*value->dictionary()), state.bufferedFrom, replyId},
              state.bufferedImage);
    }

    // A judged process must still run the program it ran when it was seen (exec keeps the process
    // id): one that has run another since is refused. Without a check there is nothing to compare.
    bool unchanged(pid_t pid, const std::optional<ImageId>& seen) const {
        return !options.peerCheck || (seen && imageOf(pid) == seen);
    }

    void settle(Control::Verdict verdict) {
        if (!verdict.message) {
            auto waiting = admitting.find(verdict.serial);
            if (waiting == admitting.end()) return;
            return admit(verdict.serial, verdict.passed && unchanged(waiting->second->credentials.pid, verdict.image));
        }
        auto it = peers.find(verdict.serial);
        if (it == peers.end()) return;
        if (!verdict.passed || !unchanged(verdict.message->sender.pid, verdict.image))
            return close(verdict.serial); // sent by a process that may not talk to us
        it->second.first->dispatchMessage(std::move(*verdict.message));
    }

    void read(Peer::State& state) {
        std::uint8_t buffer[16 * 1024];
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(ucred))];
        iovec vector{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = space;
        header.msg_controllen = sizeof space;
        // One read per round, so one busy peer cannot starve the others. The kernel never joins the
        // bytes of two writers in one read while credentials are passed.
        ssize_t got = ::recvmsg(state.fd, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) return close(state.serial);
        auto sender = credentialsOf(header);
        if (!sender) return close(state.serial);
        // One frame comes from one process: a frame completed by another writer is refused.
        if (state.frames.holding() && !(*sender == state.bufferedFrom)) return close(state.serial);
        std::optional<ImageId> image = imageOf(sender->pid);
        // The connecting process that has since run another program (exec keeps the process id) is
        // no longer the process that was admitted.
        if (sender->pid == state.credentials.pid && image != state.image) return close(state.serial);
        if (!state.frames.holding()) state.bufferedImage = image;
        else if (image != state.bufferedImage) return close(state.serial);
        state.bufferedFrom = *sender;
        state.frames.append(buffer, static_cast<std::size_t>(got));
        advance(state);
    }

    void loop() {
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> serials;
        for (;;) {
            const int wait = expireUnanswered();
            fds.assign({{control->wakeFd, POLLIN, 0}, {listenFd, 0, 0}});
            if (!acceptBlocked && peers.size() + admitting.size() < options.maxPeers) fds[1].events = POLLIN;
            serials.clear();
            for (const auto& [serial, entry] : peers) {
                // A peer with a message in flight is watched only for hang-ups.
                fds.push_back({entry.first->fd, static_cast<short>(entry.first->reading ? POLLIN : 0), 0});
                serials.push_back(serial);
            }
            for (const auto& [serial, state] : admitting) {
                if (state->nonce.empty()) continue; // being judged
                fds.push_back({state->fd, POLLIN, 0});
                serials.push_back(serial);
            }
            if (::poll(fds.data(), fds.size(), wait) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto drained = ::read(control->wakeFd, &count, sizeof count);
                std::vector<Control::Verdict> verdicts;
                std::vector<std::uint64_t> answered;
                {
                    std::lock_guard lock(control->mutex);
                    if (stopping) return;
                    verdicts.swap(control->verdicts);
                    answered.swap(control->answered);
                }
                for (auto& verdict : verdicts) settle(std::move(verdict));
                for (std::uint64_t serial : answered)
                    if (auto it = peers.find(serial); it != peers.end() && !it->second.first->reading)
                        advance(*it->second.first);
            }
            if (fds[1].revents & POLLIN) accept();
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                if (auto greeted = admitting.find(serials[i - 2]); greeted != admitting.end()) {
                    if (!greeted->second->nonce.empty()) read(*greeted->second);
                    continue;
                }
                auto it = peers.find(serials[i - 2]);
                if (it == peers.end()) continue;
                if (it->second.first->reading) read(*it->second.first);
                else if (fds[i].revents & (POLLHUP | POLLERR)) close(it->first);
            }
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
    if (!pathToFolderIsSafe(s.options.folder)) fail(EPERM, "service folder is not protected");
    s.socketPath = s.options.folder / s.serviceName;

    struct stat existing {};
    if (::lstat(s.socketPath.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) fail(EEXIST, "service path is taken");
        Connection probe(s.serviceName, s.options.folder);
        if (probe.peer()) fail(EADDRINUSE, "service is already published");
        ::unlink(s.socketPath.c_str()); // left by a listener that died
    }
    s.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listenFd < 0) fail(errno, "socket");
    // Accepted sockets inherit credential passing from here, so a message sent between the accept
    // and the option set on the accepted socket still carries its sender's credentials.
    int on = 1;
    if (::setsockopt(s.listenFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        int code = errno;
        ::close(s.listenFd);
        fail(code, "credential passing");
    }
    if (::bind(s.listenFd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        int code = errno;
        ::close(s.listenFd);
        fail(code, "bind");
    }
    struct stat published {};
    if (::chmod(s.socketPath.c_str(), 0666) != 0 || ::lstat(s.socketPath.c_str(), &published) != 0 ||
        ::listen(s.listenFd, std::numeric_limits<int>::max()) != 0) { // the kernel caps it at its maximum
        int code = errno;
        ::close(s.listenFd);
        ::unlink(s.socketPath.c_str());
        fail(code, "listen");
    }
    s.socketInode = published.st_ino;
    s.control->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    s.thread = dispatch::startThread([state = state_.get()] { state->loop(); });
}

Listener::~Listener() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.control->mutex);
        s.stopping = true;
    }
    s.control->wake();
    s.thread.join();
    {
        // Judgements use the check, which may refer to what the listener's owner is about to release.
        std::unique_lock lock(s.control->mutex);
        s.control->idle.wait(lock, [&] { return s.control->judging == 0; });
    }
    while (!s.admitting.empty()) s.close(s.admitting.begin()->first);
    while (!s.peers.empty()) s.close(s.peers.begin()->first);
    flush(s.options.target);
    ::close(s.listenFd);
    ::close(s.control->wakeFd); // the judges are done: nothing writes to it any more
    // Remove the socket only while it is still the one this listener published.
    struct stat current {};
    if (::lstat(s.socketPath.c_str(), &current) == 0 && current.st_ino == s.socketInode) ::unlink(s.socketPath.c_str());
}

const std::filesystem::path& Listener::socketPath() const { return state_->socketPath; }

} // namespace ostrel::xpc
