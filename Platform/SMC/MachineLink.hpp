#pragma once

// The connection to the simulated Mac that stands in for this machine's hardware services.
// One Unix socket at a fixed path; length-prefixed frames both ways:
//   u32 length (little-endian, counts the kind byte and the payload), u8 kind, payload.
// Kinds: an SMC user-client call (80-byte record out, status + size + record back), a JSON
// request or reply, and an event pushed to subscribed connections.
//
// Threads: a Channel is used by one thread at a time (its owner serialises). query() uses one
// process-wide channel guarded by its own mutex. The installed Link is guarded by a mutex.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::machine {

// Where the simulated Mac listens. The programs never take this from outside.
inline constexpr const char* kSocketPath = "/var/run/com.morvatek.ostrel.machine";

// Largest frame either side accepts (length field included in neither direction's budget).
inline constexpr std::size_t kMaxFrameSize = 64 * 1024;

enum class FrameKind : std::uint8_t { smcCall = 1, json = 2, event = 3 };

struct Frame {
    FrameKind kind = FrameKind::json;
    std::vector<std::uint8_t> payload;
};

// Writes one frame on a stream socket; false on a closed socket or an oversized frame. EINTR is
// retried.
bool writeFrame(int fd, const Frame& frame);

// Reads frames from one stream socket with as few calls as the data allow: whatever has arrived is
// taken in one recv into a buffer that is kept, and frames are cut from it. For one reader thread.
class FrameReader {
public:
    bool read(int fd, Frame& frame);

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0; // first byte not yet handed out
    std::size_t end_ = 0;   // one past the last byte received
};

Frame jsonFrame(const json::Json& value, FrameKind kind = FrameKind::json);
// Decodes a JSON frame's payload; nullopt when it is not a JSON object.
std::optional<json::Json> decodeJson(const Frame& frame);

// One connection to the machine.
class Channel {
public:
    virtual ~Channel() = default;
    virtual bool send(const Frame& frame) = 0;
    // Blocks for the next frame from the machine; false when the connection is gone.
    virtual bool receive(Frame& frame) = 0;
};

// Makes connections. The default is the socket at kSocketPath.
class Link {
public:
    virtual ~Link() = default;
    virtual std::unique_ptr<Channel> connect() = 0;
};

std::shared_ptr<Link> socketLink(std::string path);

// The link every stand-in uses. Tests install their own (an in-process machine or a private
// socket); nullptr restores the default.
std::shared_ptr<Link> currentLink();
void installLink(std::shared_ptr<Link> link);

// Sends one frame and waits for the reply on the same channel.
std::optional<Frame> exchange(Channel& channel, const Frame& request);

// One JSON request over the process-wide shared channel (connected on first use, reconnected
// once after a broken connection). nullopt when the machine cannot be reached or answered
// something that is not a JSON object.
std::optional<json::Json> query(const json::Json& request);

} // namespace ostrel::machine
