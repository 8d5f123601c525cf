/*
 * Asks the simulated machine for its storage devices and their SMART data, one query per call, and
 * turns the JSON replies into typed results. Each call first reduces its reply to a status and
 * reads the rest only on success. A device's handle from copyBlockStorageDevices is what
 * SmartPlugin::create takes and the plug-in sends along with later queries.
 */
#include "Platform/Storage/Storage.hpp"

#include "Platform/SMC/MachineLink.hpp"

namespace ostrel::storage {

namespace {

// A reply's "status", or kNotResponding when the machine did not answer sensibly.
ioreturn::Status statusOf(const std::optional<json::Json>& reply) {
    if (!reply) return ioreturn::kNotResponding;
    try {
        // A status that is missing or not an integer throws, and is treated like no reply at all.
        return static_cast<ioreturn::Status>(json::required<std::int64_t>(*reply, "status"));
    } catch (const json::JsonDecodeError&) {
        return ioreturn::kNotResponding;
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

// All or nothing: the list is emptied at the start and again if an entry is malformed, so a
// failure never leaves part of the devices behind.
ioreturn::Status copyBlockStorageDevices(std::vector<BlockStorageDevice>& devices) {
    devices.clear();
    auto reply = machine::query({{"op", "storage.devices"}});
    ioreturn::Status status = statusOf(reply);
    if (status != ioreturn::kSuccess) return status;
    try {
        const auto& list = reply->at("devices");
        if (!list.is_array()) return ioreturn::kNotResponding;
        for (const auto& item : list) {
            json::expectObject(item, "storage device");
            BlockStorageDevice device;
            // Read as signed and cast back, which keeps the 64 bits: a handle sent as -1 becomes
            // the largest unsigned value.
            device.handle = static_cast<std::uint64_t>(json::required<std::int64_t>(item, "handle"));
            device.properties = json::expectObject(item.at("properties"), "properties");
            devices.push_back(std::move(device));
        }
    } catch (const std::exception&) {
        devices.clear();
        return ioreturn::kNotResponding;
    }
    return ioreturn::kSuccess;
}

// Success alone does not promise a plug-in: a reply without a true "plugin" field returns kSuccess
// and leaves the optional empty, so callers must test both.
ioreturn::Status SmartPlugin::create(const BlockStorageDevice& device, std::optional<SmartPlugin>& plugin) {
    plugin.reset();
    auto reply = machine::query({{"op", "storage.plugin"}, {"handle", device.handle}});
    ioreturn::Status status = statusOf(reply);
    if (status == ioreturn::kSuccess && reply->value("plugin", false)) plugin = SmartPlugin(device.handle);
    return status;
}

ioreturn::Status SmartPlugin::queryInterface(bool& hasReadOperation) const {
    hasReadOperation = false;
    auto reply = machine::query({{"op", "storage.interface"}, {"handle", handle_}});
    ioreturn::Status status = statusOf(reply);
    if (status == ioreturn::kSuccess) hasReadOperation = reply->value("readOperation", false);
    return status;
}

ioreturn::Status SmartPlugin::readSmartData(std::array<std::uint8_t, kSmartPageSize>& page) const {
    auto reply = machine::query({{"op", "storage.smart"}, {"handle", handle_}});
    ioreturn::Status status = statusOf(reply);
    if (status != ioreturn::kSuccess) return status;
    auto it = reply->find("page");
    // Two hex digits make a byte, so a 512-byte page must be exactly 1024 characters; this also
    // keeps the indexing below in range.
    if (it == reply->end() || !it->is_string() || it->get_ref<const std::string&>().size() != 2 * kSmartPageSize)
        return ioreturn::kNotResponding;
    const std::string& hex = it->get_ref<const std::string&>();
    for (std::size_t i = 0; i < kSmartPageSize; ++i) {
        int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return ioreturn::kNotResponding;
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167. Uppercase digits are
        // refused. Bytes go straight into the caller's page, so its content counts only when
        // kSuccess is returned.
        page[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return ioreturn::kSuccess;
}

} // namespace ostrel::storage
