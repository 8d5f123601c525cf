/*
 * Gets the temperature of an Apple SSD from its SMART page. A plug-in kept in the caller's cache
 * is tried first; when there is none or its read fails, the block storage devices are searched and
 * the first one that qualifies and answers supplies the value. Its plug-in then moves into the
 * cache, if there is one. The outputs are written only after a successful page read.
 */
#include <array>
#include <string>

#include "CSMC/CSMC.hpp"
#include "Platform/Storage/Storage.hpp"

namespace ostrel {

namespace {

bool qualifies(const storage::BlockStorageDevice& device) {
    const auto& properties = device.properties;
    auto capable = properties.find("NVMe SMART Capable");
    if (capable == properties.end() || !capable->is_boolean() || !capable->get<bool>()) return false;
    auto characteristics = properties.find("Device Characteristics");
    if (characteristics == properties.end() || !characteristics->is_object()) return false;
    auto product = characteristics->find("Product Name");
    if (product == characteristics->end() || !product->is_string()) return false;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    return product->get_ref<const std::string&>().rfind("APPLE SSD", 0) == 0;
}

// The composite temperature from one SMART page read: bytes 1-2, little-endian kelvin.
std::int32_t readComposite(const storage::SmartPlugin& plugin, double* celsius, std::uint16_t* kelvin) {
    std::array<std::uint8_t, storage::kSmartPageSize> page{};
    std::int32_t status = plugin.readSmartData(page);
    if (status != ioreturn::kSuccess) return status;
    // The shift binds tighter than the OR: bytes 0x2C and 0x01 give 0x012C, 300 K, which is 26.85
    // °C.
    auto raw = static_cast<std::uint16_t>(page[1] | page[2] << 8);
    *kelvin = raw;
    *celsius = static_cast<double>(raw) - 273.15;
    return ioreturn::kSuccess;
}

} // namespace

std::int32_t tq_nvme_temperature(double* celsius, std::uint16_t* kelvin, TQNVMeCache* cache) {
    if (celsius == nullptr || kelvin == nullptr) return ioreturn::kBadArgument;
    if (cache != nullptr && cache->plugin) {
        if (readComposite(*cache->plugin, celsius, kelvin) == ioreturn::kSuccess) return ioreturn::kSuccess;
        cache->plugin.reset(); // looked up again below
    }

    std::vector<storage::BlockStorageDevice> devices;
    std::int32_t status = storage::copyBlockStorageDevices(devices);
    if (status != ioreturn::kSuccess) return status;
    if (devices.empty()) return ioreturn::kNotFound;

    // Stays when no device qualifies; otherwise the loop overwrites it, and after a fruitless
    // search the caller gets the last qualifying device's failure.
    status = ioreturn::kNotFound;
    for (const auto& device : devices) {
        if (!qualifies(device)) continue;

        std::optional<storage::SmartPlugin> plugin;
        status = storage::SmartPlugin::create(device, plugin);
        if (status != ioreturn::kSuccess) continue;
        if (!plugin) {
            // A creation that succeeds without a plug-in read nothing; it must not end the
            // search reported as a success with the outputs untouched.
            status = ioreturn::kError;
            continue;
        }

        bool hasRead = false;
        if (plugin->queryInterface(hasRead) != ioreturn::kSuccess || !hasRead) {
            status = ioreturn::kUnsupported;
        } else {
            status = readComposite(*plugin, celsius, kelvin);
        }
        if (status == ioreturn::kSuccess) {
            // Moved only after the read succeeded, so the cache holds a plug-in that has answered
            // at least once.
            if (cache != nullptr) cache->plugin = std::move(plugin);
            break;
        }
    }
    return status;
}

} // namespace ostrel
