/*
 * Obtains assertions against idle sleep and wraps each in an object that gives it up when
 * destroyed. `preventIdleSleep` tries the simulated Mac and turns to logind if that yields
 * nothing. The two kinds rest on different resources: one keeps an open channel and the machine's
 * id, the other just a file descriptor, with no bus connection.
 */
#include "Platform/Power/PowerAssertion.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace ostrel::power {
namespace {

// The machine holds the assertion for as long as this connection stays open.
class SimulatedAssertion final : public PowerAssertion {
public:
    SimulatedAssertion(std::unique_ptr<machine::Channel> channel, std::uint32_t id)
        : channel_(std::move(channel)), id_(id) {}
    ~SimulatedAssertion() override {
        // The destructor body runs before `channel_` is destroyed, so the release still goes out
        // on the connection that holds the assertion.
        machine::exchange(*channel_, machine::jsonFrame({{"op", "power.release"}, {"id", id_}}));
    }
    std::uint32_t id() const override { return id_; }

private:
    std::unique_ptr<machine::Channel> channel_;
    std::uint32_t id_;
};

// logind keeps idle sleep blocked while the inhibitor's descriptor is open.
class LogindAssertion final : public PowerAssertion {
public:
    explicit LogindAssertion(int fd) : fd_(fd) {}
    ~LogindAssertion() override { ::close(fd_); }
    // The descriptor number serves as the id. It is 3 or higher and differs between assertions
    // held at the same time in this process.
    std::uint32_t id() const override { return static_cast<std::uint32_t>(fd_); }

private:
    int fd_;
};

} // namespace

std::unique_ptr<PowerAssertion> PowerAssertion::simulatedMac(const std::shared_ptr<machine::Link>& link,
                                                             const std::string& name) {
    if (!link) return nullptr;
    std::unique_ptr<machine::Channel> channel = link->connect();
    if (!channel) return nullptr;
    std::optional<machine::Frame> reply =
        machine::exchange(*channel,
                          machine::jsonFrame(
                              {{"op", "power.assert"}, {"type", kAssertionPreventUserIdleSystemSleep}, {"name", name}}));
    std::optional<json::Json> body = reply ? machine::decodeJson(*reply) : std::nullopt;
    // No reply, one that does not decode and one without a true `ok` all count as a refusal;
    // returning drops the channel.
    if (!body || !body->value("ok", false)) return nullptr;
    const auto id = body->value("id", std::int64_t{0});
    // A missing id reads as 0, so the lowest accepted one is 1.
    if (id <= 0) return nullptr;
    return std::make_unique<SimulatedAssertion>(std::move(channel), static_cast<std::uint32_t>(id));
}

std::unique_ptr<PowerAssertion> PowerAssertion::logind(const std::string& name) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
    int fd = -1;
    int result =
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", "idle:sleep", "Ostrel", name.c_str(), "block");
    int held = -1;
    // The message owns the descriptor it carries; keep a copy of our own.
    if (result >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) held = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // The lock belongs to the descriptor and not to the connection that asked for it, so the bus
    // can be closed as soon as the copy is made.
    sd_bus_flush_close_unref(bus);
    if (held < 0) return nullptr;
    return std::make_unique<LogindAssertion>(held);
}

std::unique_ptr<PowerAssertion> PowerAssertion::preventIdleSleep(const std::string& name) {
    // A null link is handled like a refusal: both give null and lead on to logind.
    if (auto simulated = simulatedMac(machine::currentLink(), name)) return simulated;
    return logind(name);
}

} // namespace ostrel::power
