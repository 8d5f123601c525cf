// launchctl: the launchd stand-in's command-line tool.
//   launchctl print system/LABEL               exit 0 when the job is loaded
//   launchctl bootstrap system PLIST           load a job
//   launchctl bootout system/LABEL             stop and unload a job (returns once it has stopped)
//   launchctl kickstart -k system/LABEL        kill the running instance, then start the job afresh
//   launchctl kill SIGNAL system/LABEL         signal the job's main process
//   launchctl asuser UID COMMAND...            run a command as that user
//   launchctl approve system/LABEL             approve a registered daemon (root only)
#include "Platform/Launchd/Client.hpp"

#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

int usage() {
    std::cerr << "usage: launchctl print|bootout|approve system/LABEL\n"
                 "       launchctl bootstrap system PLIST\n"
                 "       launchctl kickstart -k system/LABEL\n"
                 "       launchctl kill SIGNAL system/LABEL\n"
                 "       launchctl asuser UID COMMAND...\n";
    return 64;
}

std::optional<std::string> target(const std::string& text) {
    const std::string prefix = std::string(launchd::systemDomain) + "/";
    if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
    return text.substr(prefix.size());
}

std::optional<int> signalNumber(std::string name) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        int number = std::atoi(name.c_str());
        return number > 0 && number < NSIG ? std::optional<int>(number) : std::nullopt;
    }
    if (name.starts_with("SIG")) name = name.substr(3);
    for (int number = 1; number < NSIG; ++number) {
        const char* known = ::sigabbrev_np(number);
        if (known && name == known) return number;
    }
    return std::nullopt;
}

int send(const xpc::Dictionary& request, std::chrono::milliseconds timeout, bool quiet = false) {
    launchd::BrokerClient client;
    auto reply = client.call(request, timeout);
    if (!reply) {
        std::cerr << "launchctl: " << launchd::notRunningMessage << "\n";
        return 1;
    }
    launchd::Status status = launchd::statusOf(*reply);
    if (status != launchd::Status::ok) {
        if (!quiet) std::cerr << "launchctl: " << launchd::messageOf(*reply) << "\n";
        return static_cast<int>(status);
    }
    if (const xpc::Object* label = xpc::find(*reply, "label"); label && label->string()) {
        std::cout << "system/" << *label->string() << " = {\n";
        if (const xpc::Object* program = xpc::find(*reply, "program"); program && program->string())
            std::cout << "\tprogram = " << *program->string() << "\n";
        const xpc::Object* pid = xpc::find(*reply, "pid");
        if (pid && pid->int64() && *pid->int64() > 0) std::cout << "\tpid = " << *pid->int64() << "\n";
        const xpc::Object* paused = xpc::find(*reply, "paused");
        std::cout << "\tstate = "
                  << (pid && pid->int64() && *pid->int64() > 0
                          ? (paused && paused->boolean() && *paused->boolean() ? "stopped" : "running")
                          : "not running")
                  << "\n}\n";
    }
    return 0;
}

int asUser(const std::string& uidText, char** command) {
    if (::geteuid() != 0) {
        std::cerr << "launchctl: asuser needs root\n";
        return 1;
    }
    if (uidText.empty() || uidText.find_first_not_of("0123456789") != std::string::npos) return usage();
    uid_t uid = static_cast<uid_t>(std::strtoul(uidText.c_str(), nullptr, 10));
    const passwd* user = ::getpwuid(uid);
    if (!user || uid == 0) {
        std::cerr << "launchctl: no user " << uid << "\n";
        return 1;
    }
    // The command keeps root: the user's session is chosen here, and the sudo the command starts with
    // changes the user. Dropping to the user first would leave that sudo without the right to do so.
    // The command inherits nothing of ours beyond its standard streams.
    ::close_range(3, ~0U, 0);
    ::execvp(command[0], command);
    std::cerr << "launchctl: " << command[0] << ": " << std::strerror(errno) << "\n";
    return 127;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string& command = args[0];
    if (command == "asuser" && args.size() >= 3) return asUser(args[1], argv + 3);
    if ((command == "print" || command == "bootout" || command == "approve") && args.size() == 2) {
        auto label = target(args[1]);
        if (!label) return usage();
        if (command == "print") return send({{"op", std::string(launchd::op::print)}, {"label", *label}}, 5s, false);
        if (command == "approve" && ::geteuid() != 0) {
            std::cerr << "launchctl: approve needs root\n";
            return 1;
        }
        std::string_view op = command == "bootout" ? launchd::op::bootout : launchd::op::approve;
        return send({{"op", std::string(op)}, {"label", *label}}, 300s);
    }
    if (command == "bootstrap" && args.size() == 3 && args[1] == launchd::systemDomain) {
        // Absolute, but never with its links resolved: the broker refuses a list that is a link.
        std::error_code error;
        std::string path = std::filesystem::absolute(args[2], error).lexically_normal().string();
        if (error) {
            std::cerr << "launchctl: " << args[2] << ": " << error.message() << "\n";
            return 1;
        }
        return send({{"op", std::string(launchd::op::bootstrap)}, {"path", path}}, 60s);
    }
    if (command == "kickstart" && args.size() == 3 && args[1] == "-k") {
        auto label = target(args[2]);
        if (!label) return usage();
        return send({{"op", std::string(launchd::op::kickstart)}, {"label", *label}}, 60s);
    }
    if (command == "kill" && args.size() == 3) {
        auto signal = signalNumber(args[1]);
        auto label = target(args[2]);
        if (!signal || !label) return usage();
        return send({{"op", std::string(launchd::op::kill)}, {"label", *label}, {"signal", *signal}}, 30s);
    }
    return usage();
}
