// The system tests' hostile or crowded clients, speaking the service protocol on plain sockets.
//   OstrelIntruder [--legacy] flood CONNECTIONS SECONDS   requests on several connections, replies never read
//   OstrelIntruder [--legacy] send                        one status request; exit 0 when answered
//   OstrelIntruder [--legacy] fork PROGRAM                a request, then a forked child runs PROGRAM
//                                                         sending one more on the same connection
//   OstrelIntruder [--legacy] exec PROGRAM                connect, then run PROGRAM sending on descriptor 3
//   OstrelIntruder [--legacy] sendon FD                   a request on an inherited connection
//   OstrelIntruder [--legacy] queue PROGRAM               connect and write a release request at once,
//                                                         then run PROGRAM greeting on descriptor 3
//   OstrelIntruder [--legacy] greet FD                    answer the greeting on an inherited connection,
//                                                         then one status request
//   OstrelIntruder [--legacy] load LIBRARY                a request, then LIBRARY loaded and one more
//   OstrelIntruder many COUNT                             COUNT connections at once, each answered
// A connection of its own answers the service's greeting before its first request, except where
// the request is the attack (flood, queue). Exit 0 when what was asked got its replies, 3 when the
// service refused or did not answer.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/XPC/Frame.hpp"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

bool legacy = false;

xpc::Data request(std::uint64_t id, bool release = false) {
    xpc::Dictionary message;
    if (legacy) {
        message = {{"version", xpc::Object(std::int64_t{2})},
                   {"action", xpc::Object(std::string(release ? "release" : "status"))},
                   {"payload", xpc::Object(xpc::Data{})}};
    } else {
        message = {{"selector", xpc::Object(std::string(release ? "releaseWithReply:" : "statusWithReply:"))}};
    }
    return xpc::frame::make(xpc::frame::request, id, xpc::encode(xpc::Object(message)));
}

int connectTo(bool blocking = true) {
    std::string path = std::string(xpc::defaultSocketFolder) + "/" +
                       std::string(legacy ? FanControlIdentity::legacyHelper : FanControlIdentity::helper);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline) {
            ::close(fd);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return fd;
}

bool sendAll(int fd, const xpc::Data& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Waits for one whole reply frame.
bool replied(int fd, std::chrono::milliseconds limit = 5000ms) {
    xpc::frame::Reader reader;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buffer[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        reader.append(buffer, static_cast<std::size_t>(got));
        xpc::frame::Frame frame;
        if (reader.next(frame) == xpc::frame::Reader::Status::frame) return frame.kind == xpc::frame::reply;
    }
}

int ask(int fd) { return fd >= 0 && sendAll(fd, request(1)) && replied(fd) ? 0 : 3; }
int greetAndAsk(int fd) { return fd >= 0 && xpc::frame::answerGreeting(fd, 10s) ? ask(fd) : 3; }

int flood(int connections, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<int> fds(static_cast<std::size_t>(connections), -1);
    const xpc::Data burst = [] {
        xpc::Data bytes;
        for (std::uint64_t id = 1; id <= 64; ++id) {
            xpc::Data one = request(id);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        return bytes;
    }();
    while (std::chrono::steady_clock::now() < until) {
        for (int& fd : fds) {
            if (fd < 0) fd = connectTo(false);
            if (fd < 0) continue;
            ssize_t sent = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ::close(fd); // cut off: come back at once
                fd = -1;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

int forked(const char* program) {
    int fd = connectTo();
    if (greetAndAsk(fd) != 0) return 4; // the signed parent itself must be served
    std::string mode = legacy ? "--legacy" : "--nsxpc";
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fd, 3);
        ::execl(program, program, mode.c_str(), "sendon", "3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

int execAfterConnecting(const char* program) {
    int fd = connectTo();
    if (fd < 0) return 3;
    std::this_thread::sleep_for(300ms); // admitted, or refused, as what it runs now
    ::dup2(fd, 3);
    std::string mode = legacy ? "--legacy" : "--nsxpc";
    ::execl(program, program, mode.c_str(), "sendon", "3", static_cast<char*>(nullptr));
    return 127;
}

// Connects and writes a release request at once, then runs PROGRAM on the connection: a request
// queued while the service was held back, then the program the process runs when it is judged.
int queueThenExec(const char* program) {
    int fd = connectTo();
    if (fd < 0 || !sendAll(fd, request(1, true))) return 3;
    ::dup2(fd, 3);
    std::string mode = legacy ? "--legacy" : "--nsxpc";
    ::execl(program, program, mode.c_str(), "greet", "3", static_cast<char*>(nullptr));
    return 127;
}

int loadBetween(const char* library) {
    int fd = connectTo();
    if (greetAndAsk(fd) != 0) return 4; // served as it was signed
    if (!::dlopen(library, RTLD_NOW)) return 5;
    return ask(fd);
}

int many(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(connectTo());
    // Each greeting is answered as it comes, whichever connection was judged first.
    std::vector<pollfd> waiting;
    for (int fd : fds)
        if (fd >= 0) waiting.push_back({fd, POLLIN, 0});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(waiting.data(), waiting.size(), 1000) < 0 && errno != EINTR) break;
        for (pollfd& p : waiting) {
            if (!p.revents) continue;
            if (xpc::frame::answerGreeting(p.fd, 1s)) sendAll(p.fd, request(1));
            p.fd = -1;
        }
        std::erase_if(waiting, [](const pollfd& p) { return p.fd < 0; });
    }
    int answered = 0;
    for (int fd : fds)
        if (fd >= 0 && replied(fd, 10000ms)) ++answered;
    return answered == count ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--legacy" || args[0] == "--nsxpc")) {
        legacy = args[0] == "--legacy";
        args.erase(args.begin());
    }
    if (args.empty()) return 64;
    if (args[0] == "flood" && args.size() == 3) return flood(std::stoi(args[1]), std::stoi(args[2]));
    if (args[0] == "send") return greetAndAsk(connectTo());
    if (args[0] == "fork" && args.size() == 2) return forked(args[1].c_str());
    if (args[0] == "exec" && args.size() == 2) return execAfterConnecting(args[1].c_str());
    if (args[0] == "sendon" && args.size() == 2) return ask(std::stoi(args[1]));
    if (args[0] == "queue" && args.size() == 2) return queueThenExec(args[1].c_str());
    if (args[0] == "greet" && args.size() == 2) return greetAndAsk(std::stoi(args[1]));
    if (args[0] == "load" && args.size() == 2) return loadBetween(args[1].c_str());
    if (args[0] == "many" && args.size() == 2) return many(std::stoi(args[1]));
    return 64;
}
