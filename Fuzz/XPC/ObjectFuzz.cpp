// The typed dictionary decoder and the frame reader take what any local user sends to the daemon.
// Whatever the decoder accepts must encode back to the same bytes: the wire form is canonical.
#include "Platform/XPC/Frame.hpp"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel::xpc;
    auto value = decode(std::span<const std::uint8_t>(data, size));
    if (value) {
        auto encoded = encode(*value);
        if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
    }
    // The same bytes as a stream of frames, arriving in pieces as a socket would hand them over.
    frame::Reader reader;
    frame::Frame frame;
    for (std::size_t at = 0; at < size; at += 7) {
        reader.append(data + at, std::min<std::size_t>(7, size - at));
        frame::Reader::Status status;
        while ((status = reader.next(frame)) == frame::Reader::Status::frame) {
            if (frame.body.size() > maxBody) std::abort();
            (void)decode(frame.body);
        }
        if (status == frame::Reader::Status::broken) break;
    }
    return 0;
}
