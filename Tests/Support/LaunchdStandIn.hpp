#pragma once

// The launchd stand-in inside a test's private mount namespace (PrivateNamespace.hpp): `runsvdir`
// on the stand-in's service folder, whose one service is the test build of the broker with its fake
// authority. Stopping ends runsvdir, the broker, and every job with its supervision.
// One per test process; used from the test's thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::testing {

class LaunchdStandIn {
public:
    // `broker` is the test build of ostrel-launchd, `launchctl` the build's tool.
    LaunchdStandIn(std::filesystem::path broker, std::filesystem::path launchctl);
    ~LaunchdStandIn();
    LaunchdStandIn(const LaunchdStandIn&) = delete;
    LaunchdStandIn& operator=(const LaunchdStandIn&) = delete;

    // Starts runsvdir and waits until the broker serves. Empty on success, otherwise what failed.
    std::string start(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Stops the broker's supervision and every job.
    void stop();

    // What the fake authority answers from now on: "grant", "deny", "cancel" or "none" (no prompt
    // can be shown).
    void authority(const std::string& answer);

    struct Run {
        int exit = -1;
        std::string output; // standard output and error
    };
    // Runs the build's launchctl with `arguments`.
    Run launchctl(const std::vector<std::string>& arguments) const;

    // The broker's service folder and the jobs' folders.
    static std::filesystem::path jobFolder(const std::string& label);

private:
    std::filesystem::path broker_;
    std::filesystem::path launchctl_;
    pid_t runsvdir_ = -1;
};

} // namespace ostrel::testing
