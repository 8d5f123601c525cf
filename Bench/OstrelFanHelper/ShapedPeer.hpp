#pragma once

// A signed peer shaped like the application: a small program that loads the application's library
// set (the Qt widgets, the network stack and the display's platform plugin), some hundred mapped
// libraries, as the daemon meets it when the application connects.

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/CodeSigning/Signing.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace ostrel::bench {

class ShapedPeers {
public:
    ShapedPeers() : folder_(std::filesystem::temp_directory_path() / ("ostrel-judge-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        auto maker = codesigning::SigningKey::generate();
        codesigning::trustMaker(folder_ / "trust", FanControlIdentity::team, maker);
        codesigning::trustNotary(folder_ / "trust", codesigning::SigningKey::generate());
        std::filesystem::copy_file("/bin/sleep", folder_ / "peer");
        codesigning::signProgram(folder_ / "peer", FanControlIdentity::app, FanControlIdentity::team, "", maker);
    }
    ~ShapedPeers() { std::filesystem::remove_all(folder_); }

    std::filesystem::path store() const { return folder_ / "trust"; }

    // A new peer with the application's libraries mapped; 0 when it did not come up.
    pid_t start() const {
        std::string program = (folder_ / "peer").string();
        char seconds[] = "600";
        char* argv[] = {program.data(), seconds, nullptr};
        std::string preload = "LD_PRELOAD=libQt6Widgets.so.6 libQt6Network.so.6 libQt6Svg.so.6 libcurl.so.4 "
                              "libplist-2.0.so.3 /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so";
        char* envp[] = {preload.data(), nullptr};
        pid_t peer = 0;
        if (::posix_spawn(&peer, program.c_str(), nullptr, nullptr, argv, envp) != 0) return 0;
        // Up once the loader has mapped the last library and the program runs its own code.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream stat("/proc/" + std::to_string(peer) + "/wchan");
            std::string wait((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            if (wait.find("nanosleep") != std::string::npos) return peer;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop(peer);
        return 0;
    }

    static void stop(pid_t peer) {
        if (peer <= 0) return;
        ::kill(peer, SIGKILL);
        ::waitpid(peer, nullptr, 0);
    }

private:
    std::filesystem::path folder_;
};

} // namespace ostrel::bench
