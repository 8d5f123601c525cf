/*
 * Serves a MachineService over a Unix stream socket with one blocking thread per client. listen
 * has to succeed before run, whose loop polls the socket, admits or turns away new peers and
 * starts serve for those it admits. serve passes frames to the service until reading or writing
 * fails, then raises finished, and reap later joins the thread and closes the descriptor. stop
 * sets a flag and writes to a pipe so that the poll wakes at once.
 */
#include "Simulator/MachineServer.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrel::sim {

MachineServer::MachineServer(MachineService& service, std::string path) : service_(service), path_(std::move(path)) {}

MachineServer::~MachineServer() {
    stop();
    reap(true);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

bool MachineServer::listen(std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof(address.sun_path)) {
        error = "socket path too long";
        return false;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // A socket left by an earlier run is replaced; anything else at the path is left alone.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = path_ + " exists and is not a socket";
            return false;
        }
        ::unlink(path_.c_str());
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind creates the socket file under the umask, so its mode is set afterwards, and before
    // listen, because nobody can connect until then.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path_.c_str(), 0666) != 0 || ::listen(listenFd_, 64) != 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void MachineServer::stop() {
    if (stopping_.exchange(true)) return;
    if (wakePipe_[1] >= 0) {
        char byte = 1;
        // The byte is never read, so the pipe stays readable. If the write fails, run still sees
        // the flag once its one-second poll times out.
        [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);
    }
}

void MachineServer::run() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) break;
        reap(false);
        if (stopping_ || ready <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred peer{};
        socklen_t length = sizeof(peer);
        std::lock_guard lock(connectionsMutex_);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !admits(peer.uid)) {
            ::close(fd);
            continue;
        }
        Connection& connection = connections_.emplace_back();
        connection.fd = fd;
        connection.uid = peer.uid;
        connection.pid = peer.pid;
        // serve keeps a reference to the list element for the life of the thread. A std::list
        // never moves its elements, not even when reap splices them into another list.
        connection.thread = std::thread([this, &connection] { serve(connection); });
    }
    reap(true);
}

void MachineServer::reap(bool all) {
    std::list<Connection> done;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            // Wakes a thread blocked in a read, which the join below would otherwise wait for. The
            // descriptor is closed only after the join, so its number cannot be reused while the
            // thread still works with it.
            if (all) ::shutdown(it->fd, SHUT_RDWR);
            if (all || it->finished) done.splice(done.end(), connections_, it);
            it = next;
        }
    }
    for (auto& connection : done) {
        if (connection.thread.joinable()) connection.thread.join();
        ::close(connection.fd);
    }
}

bool MachineServer::admits(std::uint32_t uid) const {
    if (connections_.size() >= kMaxConnections) return false;
    if (uid == 0) return true;
    // With 128 slots and 16 reserved, users other than root are turned away from 112 connections
    // on. Finished connections count towards this total until they are reaped, but not towards a
    // user's own 16.
    if (connections_.size() >= kMaxConnections - kReservedForRoot) return false;
    std::size_t held = 0;
    for (const Connection& connection : connections_) {
        if (connection.uid == uid && !connection.finished) ++held;
    }
    return held < kMaxConnectionsPerUser;
}

void MachineServer::serve(Connection& connection) {
    const int fd = connection.fd;
    auto writeMutex = std::make_shared<std::mutex>();
    auto session = service_.open(connection.uid, connection.pid, [fd, writeMutex](const machine::Frame& frame) {
        std::lock_guard lock(*writeMutex);
        return machine::writeFrame(fd, frame);
    });
    machine::Frame request;
    machine::FrameReader reader;
    while (reader.read(fd, request)) {
        auto reply = service_.handle(*session, request);
        if (!reply) continue;
        // Keeps a reply from mixing with an event sent by another thread. handle has released the
        // service's mutex by now; a broadcast takes that mutex first and this one second, so
        // holding them here in the opposite order could deadlock.
        std::lock_guard lock(*writeMutex);
        if (!machine::writeFrame(fd, *reply)) break;
    }
    service_.close(session);
    ::shutdown(fd, SHUT_RDWR);
    // Has to be the thread's last use of the connection, since reap may join it and destroy the
    // element from here on.
    connection.finished = true;
}

} // namespace ostrel::sim
