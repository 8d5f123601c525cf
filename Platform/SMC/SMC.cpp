/*
 * Hands out numeric handles for channels to the machine and passes fixed-size SMC records over
 * them. openUserClient files a new channel in a table, callStructMethod finds it by number and
 * trades one request for one reply, and closeUserClient takes it out again. tableMutex covers only
 * the table, while each Connection has its own mutex for the exchange, so a slow call does not
 * hold up other handles.
 */
#include "Platform/SMC/SMC.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/SMC/MachineLink.hpp"

namespace ostrel::smc {

namespace {

struct Connection {
    std::mutex mutex; // one call at a time on a channel
    std::unique_ptr<machine::Channel> channel;
};

std::mutex tableMutex;
std::map<std::uint32_t, std::shared_ptr<Connection>> table; // guarded by tableMutex
std::uint32_t nextHandle = 0x1000;                          // guarded by tableMutex

std::shared_ptr<Connection> find(std::uint32_t handle) {
    std::lock_guard lock(tableMutex);
    auto it = table.find(handle);
    // The shared pointer keeps the connection alive after the lock is released, even if another
    // thread closes the handle meanwhile.
    return it == table.end() ? nullptr : it->second;
}

std::uint32_t readLE32(const std::uint8_t* p) {
    // Assembled byte by byte, so host byte order and alignment do not matter: C2 02 00 E0 gives
    // 0xE00002C2.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

ioreturn::Status openUserClient(std::uint32_t* connection) {
    if (connection == nullptr) return ioreturn::kBadArgument;
    auto channel = machine::currentLink()->connect();
    if (!channel) return ioreturn::kNotFound;
    auto entry = std::make_shared<Connection>();
    entry->channel = std::move(channel);
    std::lock_guard lock(tableMutex);
    // On wrap-around 0 is skipped and so never names a connection. The first handle is 0x1001.
    if (++nextHandle == 0) ++nextHandle;
    table.emplace(nextHandle, std::move(entry));
    *connection = nextHandle;
    return ioreturn::kSuccess;
}

void closeUserClient(std::uint32_t connection) {
    // Declared outside the locked block so that the last reference, and with it the channel, is
    // released after tableMutex.
    std::shared_ptr<Connection> entry;
    {
        std::lock_guard lock(tableMutex);
        auto it = table.find(connection);
        if (it == table.end()) return;
        entry = std::move(it->second);
        table.erase(it);
    }
    // The channel closes once a call still running on another thread lets go of it.
}

ioreturn::Status callStructMethod(std::uint32_t connection, std::uint32_t selector, const SMCKeyData* input,
                                  SMCKeyData* output, std::size_t* outputSize) {
    if (input == nullptr || output == nullptr || outputSize == nullptr) return ioreturn::kBadArgument;
    if (selector != kSelectorKeyData) return ioreturn::kBadArgument;
    auto entry = find(connection);
    if (!entry) return ioreturn::kBadArgument;

    machine::Frame request{machine::FrameKind::smcCall, std::vector<std::uint8_t>(kKeyDataSize)};
    std::memcpy(request.payload.data(), input, kKeyDataSize);
    std::optional<machine::Frame> reply;
    {
        std::lock_guard lock(entry->mutex);
        reply = machine::exchange(*entry->channel, request);
    }
    // A valid reply has 88 bytes: status in 4, size in 4, then the record.
    if (!reply || reply->kind != machine::FrameKind::smcCall || reply->payload.size() != 8 + kKeyDataSize)
        return ioreturn::kNotResponding;
    auto status = static_cast<ioreturn::Status>(readLE32(reply->payload.data()));
    std::uint32_t size = readLE32(reply->payload.data() + 4);
    // On failure, output and *outputSize stay as the caller set them.
    if (status != ioreturn::kSuccess) return status;
    // The record is copied only as far as the machine filled it; a short answer leaves the rest.
    std::size_t copied = std::min<std::size_t>({size, kKeyDataSize, *outputSize});
    // A size of 40 with room for 80 copies 40 bytes. *outputSize then takes the machine's figure,
    // which exceeds the bytes copied if the caller announced less room.
    std::memcpy(output, reply->payload.data() + 8, copied);
    *outputSize = size;
    return ioreturn::kSuccess;
}

} // namespace ostrel::smc
