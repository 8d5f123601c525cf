#pragma once

// What the update tests share: a private /tmp for the process (so that leftover "Ostrel-download-"
// files are this test's alone), a main-queue runner and the test server.

#include "Platform/Dispatch/Dispatch.hpp"
#include "Tests/OstrelUpdateCore/TestSupport.hpp"
#include "Tests/Support/HTTPSTestServer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace ostrel::testing {

// Mounts a fresh tmpfs over /tmp for this process (threads started later share it). Needs root;
// false otherwise.
inline bool privateTemporaryFolder() {
    static const bool done = [] {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        return ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    }();
    return done;
}

// The "Ostrel-download-" files in /tmp.
inline std::vector<std::string> downloadLeftovers() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind("Ostrel-download-", 0) == 0) found.push_back(entry.path());
    return found;
}

// The names in a folder, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the main queue on this thread until `done` holds or `limit` has passed; returns `done()`.
inline bool runMainUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::function<void()> poll = [&] {
        if (done() || std::chrono::steady_clock::now() > deadline) {
            dispatch::Queue::stopMain();
            return;
        }
        dispatch::Queue::main().asyncAfter(std::chrono::milliseconds(5), poll);
    };
    dispatch::Queue::main().async(poll);
    dispatch::Queue::runMain();
    return done();
}

// One CA and server per test process, made on first use inside the private /tmp.
struct ServerFixture : ::testing::Test {
    static TestCertificates& certificates() {
        static TestCertificates made("/tmp/ostrel-test-ca");
        return made;
    }
    void SetUp() override {
        if (!privateTemporaryFolder()) GTEST_SKIP() << "needs root for a private /tmp";
        server = std::make_unique<HTTPSTestServer>(certificates());
    }
    std::unique_ptr<HTTPSTestServer> server;
};

} // namespace ostrel::testing
