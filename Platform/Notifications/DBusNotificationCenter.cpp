/*
 * Shows desktop notifications through D-Bus calls to the freedesktop server. The public calls
 * queue a task on the center's serial queue; the task connects if needed, makes a blocking bus
 * call there and passes the result to `deliver_`, which gets the caller's handler to run. The
 * connection and the map of shown ids are used only on that queue, so they need no lock. A failed
 * connection is not kept, and the next call tries again.
 */
#include "Platform/Notifications/Notifications.hpp"

#include <cerrno>
#include <cstring>
#include <systemd/sd-bus.h>

namespace ostrel::platform {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";

// Prefers the error's message, then its name. A failure on this side, such as while building a
// message, can leave both unset; the text then comes from `status`, which must be a negative errno
// value.
std::string describe(const sd_bus_error& error, int status) {
    if (error.message) return error.message;
    if (error.name) return error.name;
    return std::strerror(-status);
}

} // namespace

DBusNotificationCenter::Deliver DBusNotificationCenter::mainQueue() {
    return [](std::function<void()> task) { dispatch::Queue::main().async(std::move(task)); };
}

// sd-bus counts in microseconds: the default of 5 s arrives as 5000 ms and is stored as 5,000,000.
DBusNotificationCenter::DBusNotificationCenter(std::string applicationName, Deliver deliver,
                                               std::optional<std::string> busAddress, std::chrono::milliseconds timeout)
    : applicationName_(std::move(applicationName)), deliver_(std::move(deliver)), busAddress_(std::move(busAddress)),
      timeoutMicroseconds_(static_cast<std::uint64_t>(timeout.count()) * 1000) {}

DBusNotificationCenter::~DBusNotificationCenter() {
    // Queued tasks capture `this`. Going through the serial queue lets the earlier ones finish
    // before the members are destroyed.
    queue_.sync([this] {
        if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    });
}

// Returns true with an open connection in `bus_`, reusing the present one or replacing one that
// has closed. On failure `bus_` stays null and `error` holds the reason.
bool DBusNotificationCenter::connect(std::string& error) {
    if (bus_ && sd_bus_is_open(bus_) > 0) return true;
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    sd_bus* bus = nullptr;
    int status = 0;
    if (!busAddress_) {
        status = sd_bus_open_user(&bus);
    } else {
        status = sd_bus_new(&bus);
        if (status >= 0) status = sd_bus_set_address(bus, busAddress_->c_str());
        // Tells sd-bus that the peer is a message bus and not a direct partner, so that starting
        // the connection sends the Hello call a bus expects.
        if (status >= 0) status = sd_bus_set_bus_client(bus, 1);
        if (status >= 0) status = sd_bus_start(bus);
    }
    if (status >= 0) status = sd_bus_set_method_call_timeout(bus, timeoutMicroseconds_);
    if (status < 0) {
        // Drops a half-made connection; unref also accepts the null left when opening failed.
        sd_bus_unref(bus);
        error = std::string("No session bus: ") + std::strerror(-status);
        return false;
    }
    bus_ = bus;
    return true;
}

// Asking the server for its information also starts a server that is only activatable.
bool DBusNotificationCenter::serverReachable() {
    std::string ignored;
    if (!connect(ignored)) return false;
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    // Only the outcome matters: the reply is released unread.
    int status = sd_bus_call_method(bus_, service, objectPath, interface, "GetServerInformation", &error, &reply, "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return status >= 0;
}

void DBusNotificationCenter::getAuthorizationStatus(StatusHandler handler) {
    queue_.async([this, handler = std::move(handler)]() mutable {
        // The desktop has no permission step: a reachable server is as good as allowed.
        auto answer = serverReachable() ? NotificationAuthorization::authorized : NotificationAuthorization::denied;
        deliver_([handler = std::move(handler), answer] { handler(answer); });
    });
}

void DBusNotificationCenter::requestAuthorization(AuthorizationHandler handler) {
    queue_.async([this, handler = std::move(handler)]() mutable {
        bool granted = serverReachable();
        // An unreachable server counts as a refusal, not as an error, so the error argument stays
        // absent.
        deliver_([handler = std::move(handler), granted] { handler(granted, std::nullopt); });
    });
}

void DBusNotificationCenter::add(NotificationRequest request, AddHandler handler) {
    queue_.async([this, request = std::move(request), handler = std::move(handler)]() mutable {
        std::optional<std::string> failure;
        std::string connectError;
        if (!connect(connectError)) {
            failure = connectError;
        } else {
            sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
            sd_bus_message* call = nullptr;
            sd_bus_message* reply = nullptr;
            auto it = shownIds_.find(request.identifier);
            // Zero asks for a new notification. If the server answered 7 for this identifier
            // before, 7 is sent and that notification is replaced.
            std::uint32_t replaces = it == shownIds_.end() ? 0 : it->second;
            // Each step runs only if the ones before it succeeded, so the first failure keeps its
            // status and falls through to the shared cleanup.
            int status = sd_bus_message_new_method_call(bus_, &call, service, objectPath, interface, "Notify");
            if (status >= 0)
                status = sd_bus_message_append(call, "susss", applicationName_.c_str(), replaces, "",
                                               request.title.c_str(), request.body.c_str());
            // Zero entries: no action buttons are offered.
            if (status >= 0) status = sd_bus_message_append(call, "as", 0);
            if (status >= 0)
                status = request.sound ? sd_bus_message_append(call, "a{sv}", 1, "sound-name", "s", "message-new-instant")
                                       : sd_bus_message_append(call, "a{sv}", 1, "suppress-sound", "b", 1);
            // An expiry of -1 leaves the display time to the server.
            if (status >= 0) status = sd_bus_message_append(call, "i", -1);
            if (status >= 0) status = sd_bus_call(bus_, call, 0, &error, &reply);
            std::uint32_t id = 0;
            if (status >= 0) status = sd_bus_message_read(reply, "u", &id);
            if (status >= 0) {
                // Stored after each success, because the server may give a new id when the old
                // notification is already gone.
                shownIds_[request.identifier] = id;
            } else {
                failure = describe(error, status);
            }
            sd_bus_error_free(&error);
            sd_bus_message_unref(call);
            sd_bus_message_unref(reply);
        }
        deliver_([handler = std::move(handler), failure = std::move(failure)] { handler(failure); });
    });
}

} // namespace ostrel::platform
