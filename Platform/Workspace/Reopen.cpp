/*
 * Passes a "reopen" request from a second launch to the running instance over a Unix stream
 * socket. The sender writes the message, closes its writing side and waits for the answer; the
 * listener's thread serves one peer at a time, checks its user, reads to end of file, answers and
 * puts the callback on a queue. Both sides share the address, credential and timed reading
 * helpers. Listening begins by claiming the socket path, and destruction stops the thread before
 * the path is removed.
 */
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace ostrel::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view reopenAnswer = "ok";
// How long a connected peer may take to send its message; one peer at a time is served.
constexpr int messageTimeoutMs = 1000;

std::optional<sockaddr_un> address(const fs::path& socket) {
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string text = socket.string();
    // The path must fit with its terminating zero: sun_path has 108 bytes on Linux, so 107 is the
    // longest accepted. Longer paths are refused, because a truncated one would name another
    // socket.
    if (text.empty() || text.size() >= sizeof name.sun_path) return std::nullopt;
    std::memcpy(name.sun_path, text.c_str(), text.size() + 1);
    return name;
}

// Asks the kernel for the peer's credentials, which the peer cannot choose in its message. A
// failed or short answer counts as another user.
bool peerIsThisUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.uid == ::geteuid();
}

// Reads until end of file, `limit` bytes or the deadline; what came, or nothing on a time-out.
std::optional<std::string> readMessage(int fd, std::size_t limit, int timeoutMs) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Recomputed each round, so a peer that sends one byte at a time cannot stretch the total
        // time. Less than one millisecond left rounds down to 0 and counts as a time-out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // Stops only above the limit. With a limit of 2, "ok" keeps waiting for end of file, while
        // three bytes return at once and fail the caller's comparison. The text can exceed the
        // limit by one buffer at most.
        if (text.size() > limit) return text;
    }
}

// Returns a connected descriptor that the caller must close, or -1 on failure. listen() also uses
// it to probe whether a socket file still has a live owner.
int connectTo(const fs::path& socket) {
    std::optional<sockaddr_un> name = address(socket);
    if (!name) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*name), sizeof *name) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Shutting down the writing side is part of the protocol: the listener accepts the message only at
// end of file. The reply likewise ends when the listener closes the connection.
bool sendReopen(const fs::path& socket, std::chrono::milliseconds timeout) {
    const int fd = connectTo(socket);
    if (fd < 0) return false;
    bool taken = false;
    if (peerIsThisUser(fd) &&
        ::send(fd, reopenMessage.data(), reopenMessage.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(reopenMessage.size()) &&
        ::shutdown(fd, SHUT_WR) == 0) {
        taken = readMessage(fd, reopenAnswer.size(), static_cast<int>(timeout.count())) == std::string(reopenAnswer);
    }
    ::close(fd);
    return taken;
}

// What the listener and its thread share. The thread holds a plain pointer to it, so it must be
// joined before the last shared_ptr goes. `device` and `inode` identify the socket file this
// instance made.
struct ReopenListener::State {
    fs::path path;
    int listening = -1;
    int stopRead = -1, stopWrite = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::function<void()> onReopen;
    // Not owned: the queue has to outlive the listener.
    dispatch::Queue* queue = nullptr;
    std::thread thread;

    void serve() {
        for (;;) {
            pollfd waits[2] = {{listening, POLLIN, 0}, {stopRead, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listening socket, so waiting connections cannot delay a stop.
            if (waits[1].revents != 0) return;
            if ((waits[0].revents & POLLIN) == 0) continue;
            const int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            if (peerIsThisUser(peer)) {
                std::optional<std::string> message = readMessage(peer, reopenMessage.size(), messageTimeoutMs);
                // The answer is sent before the callback is queued, so "ok" tells the sender that
                // the request arrived, not that it was handled.
                if (message == std::string(reopenMessage)) {
                    ::send(peer, reopenAnswer.data(), reopenAnswer.size(), MSG_NOSIGNAL);
                    queue->async(onReopen);
                }
            }
            ::close(peer);
        }
    }

    // Also cleans up when listen() gives up halfway; descriptors not yet opened are still -1.
    ~State() {
        for (int fd : {listening, stopRead, stopWrite}) {
            if (fd >= 0) ::close(fd);
        }
    }
};

std::unique_ptr<ReopenListener> ReopenListener::listen(const fs::path& socket, std::function<void()> onReopen,
                                                       dispatch::Queue& queue) {
    std::optional<sockaddr_un> name = address(socket);
    if (!name) return nullptr;
    auto state = std::make_shared<State>();
    state->path = socket;
    state->onReopen = std::move(onReopen);
    state->queue = &queue;
    state->listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listening < 0) return nullptr;
    const auto* raw = reinterpret_cast<const sockaddr*>(&*name);
    if (::bind(state->listening, raw, sizeof *name) != 0) {
        if (errno != EADDRINUSE) return nullptr;
        // Someone still answers there: that instance keeps receiving the reopens.
        const int live = connectTo(socket);
        if (live >= 0) {
            ::close(live);
            return nullptr;
        }
        // A socket of ours whose process ended is replaced; anything else is left alone.
        struct stat status {};
        if (::lstat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) {
            return nullptr;
        }
        ::unlink(socket.c_str());
        // Can still fail if another process took the path in the meantime; that process then keeps
        // it.
        if (::bind(state->listening, raw, sizeof *name) != 0) return nullptr;
    }
    struct stat status {};
    // The mode is restricted before listen(), and connections are refused until then, so no peer
    // gets in under the wider mode. The lstat records which file is ours.
    if (::chmod(socket.c_str(), 0600) != 0 || ::lstat(socket.c_str(), &status) != 0 ||
        ::listen(state->listening, 8) != 0) {
        ::unlink(socket.c_str());
        return nullptr;
    }
    state->device = status.st_dev;
    state->inode = status.st_ino;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ::unlink(socket.c_str());
        return nullptr;
    }
    state->stopRead = ends[0];
    state->stopWrite = ends[1];
    State* serving = state.get();
    state->thread = dispatch::startThread([serving] { serving->serve(); });
    return std::unique_ptr<ReopenListener>(new ReopenListener(std::move(state)));
}

ReopenListener::ReopenListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The byte in the pipe wakes the thread from its endless poll. The join may take about a second if
// a silent peer is being read. The path goes last, when nobody serves it any more.
ReopenListener::~ReopenListener() {
    const char stop = 1;
    while (::write(state_->stopWrite, &stop, 1) < 0 && errno == EINTR) {
    }
    if (state_->thread.joinable()) state_->thread.join();
    // Only our own socket: a later instance may have replaced it.
    struct stat status {};
    if (::lstat(state_->path.c_str(), &status) == 0 && status.st_dev == state_->device &&
        status.st_ino == state_->inode) {
        ::unlink(state_->path.c_str());
    }
}

} // namespace ostrel::workspace
