// The system tests' client of the daemon: one request, its reply's bytes on standard output.
//   OstrelFanHelperTestClient [--legacy [--version N]] status|apply|release|restore [BODY-FILE]
// Exit 0 with a reply, 3 when the daemon refused or did not answer, 64 for a bad command line.
//   OstrelFanHelperTestClient [--legacy] watch FILE
// keeps one connection and replaces FILE with the latest status once a second until killed (the
// run script's status view: a new process and connection every second would double the daemon's
// cost while it is watched). --legacy speaks the older line's dictionary protocol to its helper.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/XPC/Service.hpp"

namespace {

using ostrel::xpc::Data;

int print(const Data& result) {
    std::fwrite(result.data(), 1, result.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool legacy = false;
    std::int64_t version = 2;
    int i = 1;
    for (; i < argc && std::string(argv[i]).rfind("--", 0) == 0; ++i) {
        std::string option = argv[i];
        if (option == "--legacy") {
            legacy = true;
        } else if (option == "--version" && i + 1 < argc) {
            version = std::stoll(argv[++i]);
        } else {
            return 64;
        }
    }
    if (i >= argc) return 64;
    const std::string action = argv[i];
    Data body;
    if (i + 1 < argc) {
        std::ifstream file(argv[i + 1], std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(file), {});
    }
    const auto timeout = std::chrono::seconds(30); // a reply on a loaded machine

    // One request on a kept connection; nothing when it went unanswered.
    auto legacyRequest = [&](ostrel::xpc::Connection& connection, const std::string& legacyAction,
                             const Data& payload) -> std::optional<Data> {
        ostrel::xpc::Dictionary request{{"version", ostrel::xpc::Object(version)},
                                        {"action", ostrel::xpc::Object(legacyAction)},
                                        {"payload", ostrel::xpc::Object(payload)}};
        auto reply = connection.sendSync(request, timeout);
        if (!reply || !reply->dictionary()) return std::nullopt;
        const ostrel::xpc::Object* result = ostrel::xpc::find(*reply->dictionary(), "result");
        if (!result || !result->data()) return std::nullopt;
        return *result->data();
    };

    if (action == "watch") {
        if (i + 1 >= argc) return 64;
        const std::string path = argv[i + 1], partial = path + ".partial";
        std::optional<ostrel::xpc::Connection> legacyConnection;
        std::optional<ostrel::xpc::ServiceConnection> connection;
        while (true) {
            // A connection is made again only after one failed (the daemon was not up yet, or restarted).
            std::optional<Data> result;
            if (legacy) {
                if (!legacyConnection) legacyConnection.emplace(std::string(ostrel::FanControlIdentity::legacyHelper));
                result = legacyRequest(*legacyConnection, "status", {});
                if (!result) legacyConnection.reset();
            } else {
                if (!connection) connection.emplace(std::string(ostrel::FanControlIdentity::helper), nullptr);
                result = connection->callSync("statusWithReply:", std::nullopt, timeout);
                if (!result) connection.reset();
            }
            std::ofstream(partial, std::ios::binary | std::ios::trunc)
                .write(result ? reinterpret_cast<const char*>(result->data()) : "{}",
                       result ? static_cast<std::streamsize>(result->size()) : 2);
            std::error_code error;
            std::filesystem::rename(partial, path, error);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    if (legacy) {
        ostrel::xpc::Connection connection{std::string(ostrel::FanControlIdentity::legacyHelper)};
        auto result = legacyRequest(connection, action, body);
        return result ? print(*result) : 3;
    }

    std::string selector;
    if (action == "status") selector = "statusWithReply:";
    if (action == "apply") selector = "apply:withReply:";
    if (action == "release") selector = "releaseWithReply:";
    if (action == "restore") selector = "restoreSystemWithReply:";
    if (selector.empty()) return 64;
    ostrel::xpc::ServiceConnection connection(std::string(ostrel::FanControlIdentity::helper), nullptr);
    auto result = connection.callSync(selector, action == "apply" ? std::optional<Data>(body) : std::nullopt, timeout);
    return result ? print(*result) : 3;
}
