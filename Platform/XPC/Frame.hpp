#pragma once

// The frame format of service sockets, shared by both ends. Internal to XPC.

#include "Platform/XPC/Transport.hpp"

#include <chrono>
#include <optional>

namespace ostrel::xpc::frame {

inline constexpr std::size_t headerSize = 16;

enum Kind : std::uint32_t { message = 1, request = 2, reply = 3, greeting = 4 };

// The listener speaks first: once it has judged the connecting process it sends a greeting (id 0)
// whose body is a fresh nonce, and the client's first frame returns it: the same frame, byte for
// byte. No other frame is a greeting.
inline constexpr std::size_t nonceSize = 32;

struct Frame {
    Kind kind = message;
    std::uint64_t id = 0;
    Data body;
};

Data make(Kind kind, std::uint64_t id, const Data& body);

// For clients on plain blocking sockets (tools and tests): reads the listener's greeting, and nothing
// after it, within `timeout`; its nonce, or nothing when the socket closed, broke the protocol or
// stayed silent.
std::optional<Data> readGreeting(int fd, std::chrono::milliseconds timeout);
// Reads the greeting and answers it; false when there was none.
bool answerGreeting(int fd, std::chrono::milliseconds timeout);

// Collects bytes from a stream and cuts them into frames. A header that announces more than `limit`
// or an unknown kind breaks the stream before its body is read.
class Reader {
public:
    enum class Status { frame, more, broken };

    explicit Reader(std::size_t limit = maxBody) : limit_(limit) {}

    void append(const std::uint8_t* bytes, std::size_t size) {
        if (start_ > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        buffer_.insert(buffer_.end(), bytes, bytes + size);
    }
    Status next(Frame& out);
    // Whether bytes of a frame not yet complete are held.
    bool holding() const { return buffer_.size() > start_; }

private:
    std::size_t limit_;
    Data buffer_;
    std::size_t start_ = 0;
};

} // namespace ostrel::xpc::frame
