// Stands in for the application in the fan-control system tests: installed as the main executable of
// the signed bundle, it runs the real fan-control client on its main queue and takes one command a
// line on standard input, answering each with one JSON line of the client's state:
//   start | install | unregister | select RAW | rules | sample | fail | state | quit
// "rules" hands in settings whose adapter list has one rule and whose battery list has two.
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/FanControl/FanHelperRegistration.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

#include <cstdio>
#include <future>
#include <iostream>
#include <string>

namespace {

using namespace ostrel;

FanRule rule(double above, int percentage) {
    FanRule r;
    r.aboveCelsius = above;
    r.percentage = percentage;
    r.source = "highestCPU";
    return r;
}

void answer(FanControlService& client, const std::string& extra = {}) {
    json::Json state{{"ready", client.ready()},
                     {"status", client.status()},
                     {"selected", std::string(rawValue(client.selected()))},
                     {"busy", client.busy()},
                     {"registration", FanHelperRegistration::rawStatus()}};
    if (client.commandError()) state["commandError"] = *client.commandError();
    if (auto notice = client.controlNotice()) state["notice"] = *notice;
    state["informational"] = client.controlNoticeIsInformational();
    if (client.helperStatus() && client.helperStatus()->policy)
        state["daemonPolicy"] = client.helperStatus()->policy->toJson();
    if (!extra.empty()) state["result"] = extra;
    std::cout << state.dump() << std::endl;
}

} // namespace

int main() {
    FanControlService client;
    OstrelSettings settings;
    settings.adapterRules = {rule(45, 40)};
    settings.batteryRules = {rule(50, 30), rule(70, 60)};
    OstrelSettings defaults;
    defaults.adapterRules.clear();
    defaults.batteryRules.clear();
    OstrelSettings current = defaults;

    auto handle = [&](const std::string& line) {
        const std::string command = line.substr(0, line.find(' '));
        const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        std::string extra;
        if (command == "start") {
            client.accept(TelemetrySnapshot{}, current, true);
            client.start();
        } else if (command == "install") {
            client.install();
        } else if (command == "unregister") {
            std::promise<std::string> done;
            FanHelperRegistration::unregister([&](std::exception_ptr error) {
                std::string text = "unregistered";
                try {
                    if (error) std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    text = e.what();
                }
                done.set_value(text);
            });
            extra = done.get_future().get();
        } else if (command == "select") {
            if (auto preset = fromRawValue<FanControlPreset>(argument)) client.select(*preset, true);
        } else if (command == "rules") {
            current = settings;
            client.accept(TelemetrySnapshot{}, current, true);
        } else if (command == "sample") {
            client.accept(TelemetrySnapshot{}, current, true);
        } else if (command == "fail") {
            client.failed("forced transport failure");
        } else if (command == "quit") {
            client.shutdown();
            answer(client);
            dispatch::Queue::stopMain();
            return;
        }
        answer(client, extra);
    };

    std::thread reader = dispatch::startThread([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const bool quit = line == "quit";
            dispatch::Queue::main().async([&handle, line] { handle(line); });
            if (quit) return;
        }
        dispatch::Queue::main().async([&handle] { handle("quit"); });
    });
    dispatch::Queue::runMain();
    reader.join();
    return 0;
}
