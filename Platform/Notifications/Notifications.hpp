#pragma once

// Local notifications: the operations the application's notification service uses, over the
// desktop's freedesktop notification server on the session bus.
//
// NotificationCenter is the interface; every answer comes back on the main queue (or whatever
// deliverer the center was made with), never inside the call that asked.
// DBusNotificationCenter runs its bus calls on a serial queue of its own ("Ostrel.Notifications"),
// which alone touches the bus connection; its calls never block the caller.
// FakeNotificationCenter keeps every request for a test to answer; main thread only.

#include "Platform/Dispatch/Dispatch.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct sd_bus;

namespace ostrel::platform {

enum class NotificationAuthorization { notDetermined, denied, authorized, provisional };

struct NotificationRequest {
    std::string identifier; // a later request with the same identifier replaces the shown one
    std::string title;
    std::string body;
    bool sound = false; // the default sound

    bool operator==(const NotificationRequest&) const = default;
};

class NotificationCenter {
public:
    using StatusHandler = std::function<void(NotificationAuthorization)>;
    // Granted or refused; `error` when the request itself failed.
    using AuthorizationHandler = std::function<void(bool granted, std::optional<std::string> error)>;
    using AddHandler = std::function<void(std::optional<std::string> error)>;

    virtual ~NotificationCenter() = default;
    virtual void getAuthorizationStatus(StatusHandler handler) = 0;
    virtual void requestAuthorization(AuthorizationHandler handler) = 0;
    virtual void add(NotificationRequest request, AddHandler handler) = 0;
};

class DBusNotificationCenter final : public NotificationCenter {
public:
    using Deliver = std::function<void(std::function<void()>)>;

    // `busAddress` absent: the user's session bus. Without a bus or a notification server the
    // center answers denied/refused and fails additions; every bus call is bounded by `timeout`.
    explicit DBusNotificationCenter(std::string applicationName = "Ostrel", Deliver deliver = mainQueue(),
                                    std::optional<std::string> busAddress = std::nullopt,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~DBusNotificationCenter() override;
    DBusNotificationCenter(const DBusNotificationCenter&) = delete;
    DBusNotificationCenter& operator=(const DBusNotificationCenter&) = delete;

    void getAuthorizationStatus(StatusHandler handler) override;
    void requestAuthorization(AuthorizationHandler handler) override;
    void add(NotificationRequest request, AddHandler handler) override;

    static Deliver mainQueue();

private:
    // On queue_ only.
    bool connect(std::string& error);
    bool serverReachable();

    std::string applicationName_;
    Deliver deliver_;
    std::optional<std::string> busAddress_;
    std::uint64_t timeoutMicroseconds_;
    // Touched only on queue_.
    sd_bus* bus_ = nullptr;
    std::map<std::string, std::uint32_t> shownIds_; // identifier -> the server's id of what is shown
    dispatch::Queue queue_{"Ostrel.Notifications"};
};

class FakeNotificationCenter final : public NotificationCenter {
public:
    void getAuthorizationStatus(StatusHandler handler) override { statusRequests.push_back(std::move(handler)); }
    void requestAuthorization(AuthorizationHandler handler) override {
        authorizationRequests.push_back(std::move(handler));
    }
    void add(NotificationRequest request, AddHandler handler) override {
        additions.push_back({std::move(request), std::move(handler)});
    }

    struct Addition {
        NotificationRequest request;
        AddHandler handler;
    };
    // Unanswered requests, oldest first; a test answers one by calling its handler.
    std::deque<StatusHandler> statusRequests;
    std::deque<AuthorizationHandler> authorizationRequests;
    std::deque<Addition> additions;
};

} // namespace ostrel::platform
