// A machine profile as the simulated Mac loads it from a file named on its command line. A profile
// that loads must give a machine that runs: every key answers a read, and time can pass.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "Simulator/SimulatedMac.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    std::optional<sim::MachineProfile> profile;
    try {
        profile = sim::MachineProfile::fromJson(json::parse(std::span<const std::uint8_t>(data, size)));
    } catch (const json::JsonDecodeError&) {
        return 0;
    }
    sim::SimulatedMac mac(std::move(*profile));
    const sim::Caller root{0, 1};
    smc::SMCKeyData input;
    smc::SMCKeyData output;
    std::uint32_t outputSize = 0;
    // The key count, then every key by index: its information and its value.
    input.key = smc::packKey("#KEY");
    input.command = smc::kCommandRead;
    input.dataSize = 4;
    mac.smcCall(input, output, outputSize, root);
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count = (count << 8) | output.bytes[i];
    for (std::uint32_t index = 0; index < count && index < 1024; ++index) {
        input = {};
        input.command = smc::kCommandKeyAtIndex;
        input.index = index;
        if (mac.smcCall(input, output, outputSize, root) != ioreturn::kSuccess || output.result != 0) continue;
        input = {};
        input.key = output.key;
        input.command = smc::kCommandKeyInfo;
        if (mac.smcCall(input, output, outputSize, root) != ioreturn::kSuccess || output.result != 0) continue;
        input.dataSize = output.dataSize;
        input.dataType = output.dataType;
        input.command = smc::kCommandRead;
        mac.smcCall(input, output, outputSize, root);
    }
    mac.setLoad(1);
    mac.step(30);
    (void)json::dump(mac.state());
    return 0;
}
