/*
 * Carries frames to and from the simulated machine over a Unix stream socket. writeFrame puts
 * length and kind in front of a payload, FrameReader cuts frames back out of the byte stream, and
 * SocketLink and SocketChannel offer both through the Link and Channel interfaces. On top, query()
 * keeps one connected channel for the process and replaces it when the installed link changes or
 * an exchange fails. The code here releases linkMutex before it takes sharedMutex.
 */
#include "Platform/SMC/MachineLink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrel::machine {

namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error return instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool knownKind(std::uint8_t kind) {
    // This range test relies on the FrameKind values being contiguous; a kind added after event
    // must move the upper bound.
    return kind >= static_cast<std::uint8_t>(FrameKind::smcCall) && kind <= static_cast<std::uint8_t>(FrameKind::event);
}

class SocketChannel final : public Channel {
public:
    explicit SocketChannel(int fd) : fd_(fd) {}
    ~SocketChannel() override { ::close(fd_); }
    // The channel owns its descriptor, and a copy would close it a second time.
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    bool send(const Frame& frame) override { return writeFrame(fd_, frame); }
    // A reply arrives whole with one call; what comes after it waits in the reader for the next.
    bool receive(Frame& frame) override { return reader_.read(fd_, frame); }

private:
    int fd_;
    FrameReader reader_;
};

class SocketLink final : public Link {
public:
    explicit SocketLink(std::string path) : path_(std::move(path)) {}

    std::unique_ptr<Channel> connect() override {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs room for its terminating zero, so one that exactly fills sun_path is
        // refused too.
        if (path_.size() >= sizeof(address.sun_path)) return nullptr;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<SocketChannel>(fd);
    }

private:
    std::string path_;
};

std::mutex linkMutex;
std::shared_ptr<Link> installed; // guarded by linkMutex

// The shared query channel and the link it came from; guarded by sharedMutex.
std::mutex sharedMutex;
std::unique_ptr<Channel> sharedChannel;
std::shared_ptr<Link> sharedChannelLink;

} // namespace

bool writeFrame(int fd, const Frame& frame) {
    // The kind byte counts towards the length. An 80-byte payload gives length 81, sent as 51 00
    // 00 00 in hex, and a buffer of 85 bytes.
    std::size_t length = frame.payload.size() + 1;
    if (length > kMaxFrameSize) return false;
    std::vector<std::uint8_t> buffer(4 + length);
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>((length >> (8 * i)) & 0xFF);
    buffer[4] = static_cast<std::uint8_t>(frame.kind);
    if (!frame.payload.empty()) std::memcpy(buffer.data() + 5, frame.payload.data(), frame.payload.size());
    return writeAll(fd, buffer.data(), buffer.size());
}

bool FrameReader::read(int fd, Frame& frame) {
    std::uint32_t length = 0;
    while (true) {
        const std::size_t held = end_ - start_;
        if (held >= 4) {
            length = 0;
            for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(buffer_[start_ + i]) << (8 * i);
            // Checked before waiting for the body: length 0 would leave no kind byte, and a frame
            // over the limit could never fit in the buffer.
            if (length < 1 || length > kMaxFrameSize) return false;
            if (held >= 4 + std::size_t{length}) break;
        }
        // Room for at least the rest of this frame, at the buffer's front.
        if (start_ > 0) {
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
            end_ -= start_;
            start_ = 0;
        }
        // With the unread bytes at the front, this size holds the largest frame. An incomplete
        // frame therefore leaves room for recv, which would otherwise be asked for zero bytes and
        // return 0 as if the peer had closed.
        if (buffer_.size() < 4 + kMaxFrameSize) buffer_.resize(4 + kMaxFrameSize);
        ssize_t n = ::recv(fd, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        end_ += static_cast<std::size_t>(n);
    }
    const std::uint8_t kind = buffer_[start_ + 4];
    // A refused frame is not consumed, so another read would meet it again; query() drops the
    // channel after such a failure.
    if (!knownKind(kind)) return false;
    frame.kind = static_cast<FrameKind>(kind);
    frame.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 5),
                         buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4 + length));
    start_ += 4 + length;
    // Rewinding an emptied buffer spares the next call the move to the front.
    if (start_ == end_) start_ = end_ = 0;
    return true;
}

Frame jsonFrame(const json::Json& value, FrameKind kind) {
    std::string text = json::dump(value);
    return Frame{kind, std::vector<std::uint8_t>(text.begin(), text.end())};
}

std::optional<json::Json> decodeJson(const Frame& frame) {
    // Raw SMC records are not JSON; event frames are decoded like ordinary replies.
    if (frame.kind == FrameKind::smcCall) return std::nullopt;
    try {
        json::Json value = json::parse(std::span<const std::uint8_t>(frame.payload));
        if (!value.is_object()) return std::nullopt;
        return value;
    } catch (const json::JsonDecodeError&) {
        return std::nullopt;
    }
}

std::shared_ptr<Link> socketLink(std::string path) { return std::make_shared<SocketLink>(std::move(path)); }

std::shared_ptr<Link> currentLink() {
    std::lock_guard lock(linkMutex);
    if (!installed) installed = socketLink(kSocketPath);
    return installed;
}

void installLink(std::shared_ptr<Link> link) {
    {
        std::lock_guard lock(linkMutex);
        installed = std::move(link);
    }
    std::lock_guard lock(sharedMutex);
    sharedChannel.reset();
    sharedChannelLink.reset();
}

std::optional<Frame> exchange(Channel& channel, const Frame& request) {
    // Replies carry no request number and are paired by order alone, so the caller must keep other
    // threads off the channel during the whole exchange.
    if (!channel.send(request)) return std::nullopt;
    Frame reply;
    // Events only reach connections that subscribed; a request channel sees replies alone.
    if (!channel.receive(reply)) return std::nullopt;
    return reply;
}

std::optional<json::Json> query(const json::Json& request) {
    Frame frame = jsonFrame(request);
    std::shared_ptr<Link> link = currentLink();
    std::lock_guard lock(sharedMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Comparing links also covers a thread that fetched the old link just before installLink
        // ran: it may store a channel of that link, and the next query notices the mismatch and
        // reconnects.
        if (!sharedChannel || sharedChannelLink != link) {
            sharedChannel = link->connect();
            sharedChannelLink = link;
            if (!sharedChannel) return std::nullopt;
        }
        // A reply that arrived but is not a JSON object gives nullopt without a retry, and the
        // channel is kept because the framing is still intact.
        if (auto reply = exchange(*sharedChannel, frame)) return decodeJson(*reply);
        sharedChannel.reset(); // the machine went away; one fresh connection is tried
    }
    return std::nullopt;
}

} // namespace ostrel::machine
