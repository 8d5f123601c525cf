// What any local user can write to the simulated Mac's socket: a stream of frames carrying SMC
// records and JSON requests. The first byte picks the machine and whether the peer is root. Every
// request must get its answer (or none, for an acknowledgement) and nothing may escape the service.
#include <sys/mman.h>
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
        for (const char* name : {"mac14-5", "macbookpro16-1-intel", "mac14-2-fanless", "mac14-6-broken-limits", "mac14-7"})
            loaded.push_back(sim::MachineProfile::named(name));
        return loaded;
    }();
    return all;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& all = profiles();
    sim::MachineService service(all[(data[0] & 0x7f) % all.size()], false);
    const std::uint32_t uid = (data[0] & 0x80) ? 501 : 0;
    auto session = service.open(uid, 4242, [](const machine::Frame&) { return true; });

    int fd = ::memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return 0;
    }
    machine::Frame request;
    while (machine::readFrame(fd, request)) {
        if (auto body = machine::decodeJson(request); body && body->value("op", "") == "control.sleep") {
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
