#pragma once

// A session bus of a test's own: a dbus-daemon on a socket in a fresh temporary folder, stopped
// and removed with the object. Servers and clients of the test connect to `address()`.
// Tests that include this link libsystemd.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ostrel::testing {

class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    ~PrivateSessionBus() {
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    static bool available() { return access("/usr/bin/dbus-daemon", X_OK) == 0; }

    // Empty once the bus listens, otherwise what failed.
    std::string start() {
        char pattern[] = "/tmp/ostrel-bus-XXXXXX";
        if (!mkdtemp(pattern)) return "no temporary folder";
        folder_ = pattern;
        std::filesystem::path socket = folder_ / "bus";
        address_ = "unix:path=" + socket.string();
        std::string addressArgument = "--address=" + address_;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addressArgument.c_str(), nullptr};
        if (posix_spawn(&daemon_, "/usr/bin/dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return "dbus-daemon did not start";
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(socket) ? std::string() : "dbus-daemon does not listen";
    }

    const std::string& address() const { return address_; }

    // A started client connection to the bus (for a test's own server); nullptr when it fails.
    sd_bus* connect() const {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return nullptr;
        if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
            return sd_bus_unref(bus);
        return bus;
    }

private:
    std::filesystem::path folder_;
    std::string address_;
    pid_t daemon_ = -1;
};

// A test with a private bus and a server thread of its own, which runs until `stop` is set.
class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSessionBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_EQ(sessionBus.start(), "");
        address = sessionBus.address();
    }
    void TearDown() override {
        stop = true;
        if (server.joinable()) server.join();
    }

    PrivateSessionBus sessionBus;
    std::string address;
    std::thread server;
    std::atomic<bool> stop{false};
};

} // namespace ostrel::testing
