// The application without its windows, for the update tests: the start-up barrier as the
// application passes it, then the production update service driven by commands. Placed in the test
// bundles as "Contents/MacOS/Kaltro" and signed with them.
//
// Records: /tmp/fake-app/PID.json as the other application stand-in writes it, then one JSON line in
// /tmp/fake-app/PID.events for the start, for every change of the service's published values and for
// every command's own outcome. Commands: lines in /tmp/fake-app/PID.command (written whole, by rename),
// read every 100 ms:
//   check | auto | download | install-downloaded   the service's operations ("auto": a sample's
//                                                   automatic check with automatic updates on)
//   choose PATH                                     the open panel answers PATH
//   command PATH                                    records the administrator command an install of
//                                                   PATH would run, without running it
// SIGTERM ends it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ApplicationRecord.hpp"
#include "Kaltro/App/OstrelMain.hpp"
#include "Kaltro/Updates/UpdateLaunchPlan.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Workspace/Workspace.hpp"

using namespace ostrel;
using json::Json;

namespace {

const std::string base = testing::applicationRecords + "/" + std::to_string(::getpid());

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

void event(Json line) {
    line["at"] = wallNow();
    std::ofstream(base + ".events", std::ios::app) << line.dump() << '\n';
}

Json state(const UpdateSettingsService& service) {
    return Json{{"event", "state"},
                {"build", service.currentBuild()},
                {"message", service.message()},
                {"checking", service.checking()},
                {"downloading", service.downloading()},
                {"installing", service.installing()},
                {"available", service.available() ? Json(service.available()->build) : Json()},
                {"downloaded", service.downloaded() ? Json(*service.downloaded()) : Json()},
                {"restorationNotice", service.restorationNotice()}};
}

// The state after a change; repeats of the last one are left out.
void recordState(const UpdateSettingsService& service) {
    static Json last;
    Json now = state(service);
    if (now == last) return;
    last = now;
    event(std::move(now));
}

// The command an install of `archive` would hand to the administrator prompt.
Json plannedCommand(const UpdateSettingsService& service, const std::string& archive) {
    try {
        const auto executable = process::executablePath(::getpid());
        const auto bundle = executable ? workspace::enclosingBundle(*executable) : std::nullopt;
        UpdateSettingsService::InstallRequest request{archive,
                                                      std::nullopt,
                                                      service.currentBuild(),
                                                      bundle ? bundle->string() : std::string(),
                                                      ::getpid(),
                                                      static_cast<std::uint32_t>(::getuid())};
        return {{"event", "command"},
                {"command", UpdateLaunchPlan::authorizationCommand(UpdateSettingsService::prepareInstall(request))}};
    } catch (const std::exception& error) {
        return {{"event", "command"}, {"error", error.what()}};
    }
}

void perform(UpdateSettingsService& service, const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    event({{"event", "command"}, {"line", line}});
    if (verb == "check") {
        service.check(false);
    } else if (verb == "auto") {
        OstrelSettings settings;
        settings.updatesEnabled = true;
        service.automaticCheck(settings);
    } else if (verb == "download") {
        service.download(false);
    } else if (verb == "install-downloaded") {
        service.installDownloaded();
    } else if (verb == "choose") {
        UpdateSettingsService::InstallHooks hooks;
        hooks.chooseArchive = [argument]() -> std::optional<std::string> { return argument; };
        service.setInstallHooks(std::move(hooks));
        service.chooseLocalUpdate();
    } else if (verb == "command") {
        event(plannedCommand(service, argument));
    }
}

void readCommands(UpdateSettingsService& service) {
    const std::string file = base + ".command";
    std::ifstream in(file);
    if (!in) return;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    std::remove(file.c_str());
    for (const std::string& line : lines) perform(service, line);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (::getuid() != 0 && !OstrelMain::prepareHome(::getuid(), ::geteuid(), std::cerr)) return 1;
    try {
        OstrelMain::passUpdateBarrier(arguments, OstrelMain::UpdateGate::system());
    } catch (const std::exception& error) {
        testing::recordApplication(argc, argv);
        event({{"event", "barrier"}, {"error", error.what()}});
        return 1;
    }
    testing::recordApplication(argc, argv);

    auto& mainQueue = dispatch::Queue::main();
    dispatch::SignalSource term(SIGTERM, mainQueue, [] {
        event({{"event", "quit"}});
        std::_Exit(0);
    });
    term.resume();

    UpdateSettingsService service;
    recordState(service);
    // Observers hear of a change before it is made: the new values are read on the next turn.
    service.observe([&service, &mainQueue] { mainQueue.async([&service] { recordState(service); }); });
    dispatch::Timer commands(mainQueue, std::chrono::milliseconds(100), std::chrono::milliseconds(100),
                             std::chrono::milliseconds(10), [&service] { readCommands(service); });
    commands.resume();
    dispatch::Queue::dispatchMain();
}
