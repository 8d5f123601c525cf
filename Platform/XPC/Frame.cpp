/*
 * Turns messages into length-prefixed frames and back, and runs the timed greeting exchange on a
 * socket. The Reader collects stream bytes and yields a frame once header and body are complete;
 * the greeting functions use it to check a fixed-size block read straight from the socket.
 */
#include "Platform/XPC/Frame.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace ostrel::xpc::frame {
namespace {

std::uint64_t little(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

} // namespace

// Writes length (4 bytes), kind (4) and id (8), lowest byte first, then the body: a length of 258
// is stored as 02 01 00 00. Reader::next relies on this layout.
Data make(Kind kind, std::uint64_t id, const Data& body) {
    Data out;
    out.reserve(headerSize + body.size());
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(body.size(), 4);
    put(kind, 4);
    put(id, 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Consumes bytes only when it returns a frame; `more` and `broken` leave the unread bytes in
// place.
Reader::Status Reader::next(Frame& out) {
    std::size_t available = buffer_.size() - start_;
    if (available < headerSize) {
        if (start_ > 0 && available == 0) {
            buffer_.clear();
            start_ = 0;
        }
        return Status::more;
    }
    const std::uint8_t* header = buffer_.data() + start_;
    auto length = little(header, 4);
    auto kind = little(header + 4, 4);
    // Tested before waiting for the body, so an oversized length is refused from the header alone.
    if (length > limit_ || kind < message || kind > greeting) return Status::broken;
    if (available < headerSize + length) return Status::more;
    out.kind = static_cast<Kind>(kind);
    out.id = little(header + 8, 8);
    out.body.assign(header + headerSize, header + headerSize + length);
    start_ += headerSize + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return Status::frame;
}

std::optional<Data> readGreeting(int fd, std::chrono::milliseconds timeout) {
    // Exactly the greeting's bytes: what follows belongs to whoever reads the socket next.
    std::uint8_t bytes[headerSize + nonceSize];
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < sizeof bytes) {
        // Rounds up, so a remaining fraction of a millisecond still gets a poll.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        // Poll can report readiness that is gone by the time of the read; without MSG_DONTWAIT,
        // recv could then block past the deadline.
        ssize_t n = ::recv(fd, bytes + got, sizeof bytes - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    Reader reader(nonceSize);
    reader.append(bytes, sizeof bytes);
    Frame frame;
    if (reader.next(frame) != Reader::Status::frame || frame.kind != greeting || frame.body.size() != nonceSize)
        return std::nullopt;
    return frame.body;
}

// Sends the received nonce back unchanged in a greeting with id 0; a partial send counts as
// failure.
bool answerGreeting(int fd, std::chrono::milliseconds timeout) {
    auto nonce = readGreeting(fd, timeout);
    if (!nonce) return false;
    Data answer = make(greeting, 0, *nonce);
    return ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
}

} // namespace ostrel::xpc::frame
