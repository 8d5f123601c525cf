// What any local user can write to the simulated Mac's socket: a stream of frames carrying SMC
// records and JSON requests. The first byte picks the machine, whether the peer is root, and
// whether the rest is the byte stream itself or a list of requests that are framed here, so that
// mutations reach the requests instead of breaking the length fields: a kind byte, then 80 bytes
// of an SMC record, or a payload up to the next newline. Every request must get its answer (or
// none, for an acknowledgement) and nothing may escape the service.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/SMC/MachineLink.hpp"
#include "Simulator/MachineService.hpp"

namespace {

using namespace ostrel;

const std::vector<sim::MachineProfile>& profiles() {
    static const std::vector<sim::MachineProfile> all = [] {
        std::vector<sim::MachineProfile> loaded;
        for (const char* name :
             {"mac14-5", "macbookpro16-1-intel", "mac14-2-fanless", "mac14-6-broken-limits", "mac14-7"})
            loaded.push_back(sim::MachineProfile::named(name));
        return loaded;
    }();
    return all;
}

// Frames the requests of the list form as the socket carries them.
std::vector<std::uint8_t> framed(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> stream;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t kind = data[at++];
        std::vector<std::uint8_t> payload;
        if (kind == static_cast<std::uint8_t>(machine::FrameKind::smcCall)) {
            payload.assign(smc::kKeyDataSize, 0);
            for (std::size_t i = 0; i < smc::kKeyDataSize && at < size; ++i) payload[i] = data[at++];
        } else {
            while (at < size && data[at] != '\n') payload.push_back(data[at++]);
            ++at;
        }
        const auto length = static_cast<std::uint32_t>(payload.size() + 1);
        for (int i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        stream.push_back(kind);
        stream.insert(stream.end(), payload.begin(), payload.end());
    }
    return stream;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // A larger stream than a socket holds is skipped rather than blocking its writer.
    const std::vector<std::uint8_t> stream =
        (data[0] & 0x40) ? std::vector<std::uint8_t>(data + 1, data + size) : framed(data + 1, size - 1);
    if (stream.size() > 64 * 1024) return 0;
    const auto& all = profiles();
    sim::MachineService service(all[(data[0] & 0x3f) % all.size()], false);
    const std::uint32_t uid = (data[0] & 0x80) ? 501 : 0;
    auto session = service.open(uid, 4242, [](const machine::Frame&) { return true; });

    // The whole stream waits in a socket whose writing end is closed, as from a client that sent it
    // all and left.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    const bool written = ::write(ends[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size());
    ::close(ends[1]);
    const int fd = ends[0];
    if (!written) {
        ::close(fd);
        service.close(session);
        return 0;
    }
    machine::Frame request;
    machine::FrameReader reader;
    while (reader.read(fd, request)) {
        // Whatever the service refuses goes to it unchanged, as the machine's server passes it on.
        if (auto body = machine::decodeJson(request); body && body->value("op", json::Json()) == "control.sleep") {
            // Nobody is left to acknowledge a will-sleep on this single thread: never wait.
            (*body)["timeout"] = 0;
            request = machine::jsonFrame(*body);
        }
        auto reply = service.handle(*session, request);
        if (!reply) continue;
        if (request.kind == machine::FrameKind::smcCall) {
            if (reply->kind != machine::FrameKind::smcCall || reply->payload.size() != 8 + smc::kKeyDataSize)
                fail("an SMC call got no record back");
        } else if (reply->kind != machine::FrameKind::json || !machine::decodeJson(*reply)) {
            fail("a request got no JSON object back");
        }
    }
    ::close(fd);
    service.close(session);
    return 0;
}
