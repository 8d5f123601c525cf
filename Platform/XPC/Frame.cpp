#include "Platform/XPC/Frame.hpp"

namespace ostrel::xpc::frame {
namespace {

std::uint64_t little(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

} // namespace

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
    if (length > limit_ || kind < message || kind > reply) return Status::broken;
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

} // namespace ostrel::xpc::frame
