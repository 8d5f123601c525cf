/*
 * Turns an asynchronous reply of the fan daemon into one blocking call. The constructor opens the
 * connection that suits the system, call() sends one action over it and sleeps on a shared Slot,
 * and the reply or error callback fills that Slot and wakes it. The waiting thread then throws the
 * error or decodes the data.
 */
#include "OstrelUpdater/CoolingWire.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/System/System.hpp"
#include "Platform/XPC/Requirement.hpp"

namespace ostrel::updater {
namespace {

// Shared with the reply paths, which may outlive the call that made it.
struct Slot {
    std::mutex mutex; // guards every field below
    std::condition_variable signal;
    bool completed = false;
    std::optional<xpc::Data> data;
    std::optional<std::string> error;

    void complete(std::optional<xpc::Data> value, std::optional<std::string> failure) {
        std::lock_guard lock(mutex);
        // Later outcomes are dropped whole, so `data` and `error` come from the same completion.
        if (completed) return;
        data = std::move(value);
        error = std::move(failure);
        completed = true;
        signal.notify_all();
    }
};

} // namespace

CoolingWire::CoolingWire() : timeout_(limit) {
    if (sys::systemVersionAtLeast(13)) {
        // The privileged option and the requirement: only a root peer that meets it is ever sent anything.
        xpc::PeerCheck meetsHelper = xpc::requirementCheck(FanControlIdentity::helperRequirement());
        xpc::ConnectionOptions options;
        // Both halves are needed: the user id alone would admit any root process, the requirement
        // alone a helper that does not run as root.
        options.peerCheck = [meetsHelper](const xpc::PeerCredentials& peer) {
            return peer.uid == 0 && meetsHelper(peer);
        };
        modern_ =
            std::make_unique<xpc::ServiceConnection>(std::string(FanControlIdentity::helper), options.peerCheck, options);
    } else {
        legacy_ = std::make_unique<OstrelLegacyConnection>(std::string(FanControlIdentity::legacyHelper),
                                                           FanControlIdentity::legacyHelperRequirement());
    }
}

CoolingWire::CoolingWire(std::unique_ptr<xpc::ServiceConnection> modern, std::unique_ptr<OstrelLegacyConnection> legacy,
                         std::chrono::milliseconds timeout)
    : modern_(std::move(modern)), legacy_(std::move(legacy)), timeout_(timeout) {}

CoolingWire::~CoolingWire() {
    if (modern_) modern_->invalidate();
    if (legacy_) legacy_->invalidate();
}

FanHelperStatus CoolingWire::call(bool restore) {
    // Shared ownership, because after a timeout this function is gone while a callback may still
    // lock the mutex.
    auto slot = std::make_shared<Slot>();
    if (legacy_) {
        legacy_->sendAction(restore ? "restore" : "status", {},
                            [slot](std::optional<xpc::Data> result, std::optional<std::string> error) {
                                slot->complete(std::move(result), std::move(error));
                            });
    } else if (modern_) {
        const std::string_view selector = restore ? "restoreSystemWithReply:" : "statusWithReply:";
        modern_->call(
            selector, std::nullopt, [slot](xpc::Data data) { slot->complete(std::move(data), std::nullopt); },
            [slot](std::string error) { slot->complete(std::nullopt, std::move(error)); });
    } else {
        throw UpdateFailure(unavailable);
    }
    // A reply may arrive before this lock is taken. It is not lost, since wait_for tests
    // `completed` before it sleeps.
    std::unique_lock lock(slot->mutex);
    if (!slot->signal.wait_for(lock, timeout_, [&] { return slot->completed; })) throw UpdateFailure(noResponse);
    // The error is tested before the data: a failed modern call leaves both an error and no data,
    // and the other order would replace its message with the general one.
    if (slot->error) throw UpdateFailure(*slot->error);
    if (!slot->data) throw UpdateFailure(missingStatus);
    return FanHelperStatus::decode(std::span<const std::uint8_t>(slot->data->data(), slot->data->size()));
}

} // namespace ostrel::updater
