#pragma once

// Block-storage devices and the NVMe SMART interface, served by the simulated Mac.
// Stateless calls over the shared machine channel; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/SMC/IOReturn.hpp"

namespace ostrel::storage {

inline constexpr const char* kBlockStorageDeviceClass = "IOBlockStorageDevice";
inline constexpr std::size_t kSmartPageSize = 512;

struct BlockStorageDevice {
    std::uint64_t handle = 0;
    json::Json properties = json::Json::object();
};

// The services of class "IOBlockStorageDevice".
ioreturn::Status copyBlockStorageDevices(std::vector<BlockStorageDevice>& devices);

// The NVMe SMART plug-in of one device. The steps keep the platform's separate failures:
// creating the plug-in, asking it for the SMART interface, and the SMART read itself.
class SmartPlugin {
public:
    static ioreturn::Status create(const BlockStorageDevice& device, std::optional<SmartPlugin>& plugin);

    // kSuccess when the SMART interface is there; `hasReadOperation` tells whether it can read.
    ioreturn::Status queryInterface(bool& hasReadOperation) const;

    // Reads the SMART / health information page (512 bytes).
    ioreturn::Status readSmartData(std::array<std::uint8_t, kSmartPageSize>& page) const;

private:
    explicit SmartPlugin(std::uint64_t handle) : handle_(handle) {}
    std::uint64_t handle_;
};

} // namespace ostrel::storage
