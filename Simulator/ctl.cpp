// ostrel-machine-ctl: drives the simulated Mac for tests and demonstrations (root only).
//   ostrel-machine-ctl [--socket PATH] COMMAND [ARGS]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CSMC/CSMC.hpp"
#include "Platform/SMC/MachineLink.hpp"

namespace {

using ostrel::json::Json;

const char* kUsage = "usage: ostrel-machine-ctl [--socket PATH] COMMAND\n"
                     "  state                          machine time, load, temperatures, fans\n"
                     "  load LOAD                      load from 0 to 1\n"
                     "  temp NAME CELSIUS|release      hold an SMC key, node:cpu, node:gpu, node:ambient, battery, ssd\n"
                     "  fault KEY KIND [VALUE]         absent, type TYPE, size N, result N, short [N], nan, inf, none\n"
                     "  outage SERVICE on|off          smc, hid, hid.client, hid.services, storage, battery\n"
                     "  foreign FAN RPM|release        another program forcing a fan\n"
                     "  power ac|battery               the providing power source\n"
                     "  sleep [TIMEOUT]                will-sleep to every listener, then sleep\n"
                     "  idle-sleep [TIMEOUT]           sleep as an idle machine does, unless an assertion holds it\n"
                     "  wake                           did-wake to every listener\n"
                     "  log [clear]                    the SMC write log\n"
                     "  step SECONDS                   move the machine's clock\n"
                     "  reset                          back to the profile's first state\n"
                     "  read KEY                       one SMC key, decoded\n"
                     "  events                         print sleep and wake events, acknowledging each\n";

// Returns 64 for a bad command line, as number() does on exit; 69 elsewhere means the machine
// could not be reached, and 1 that a request failed.
int usage() {
    std::fputs(kUsage, stderr);
    return 64;
}

// The whole text must be a number: "0.5" passes, while "0.5x" and an empty argument end the
// program with status 64 before any request is sent.
double number(const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != 0) {
        std::fprintf(stderr, "not a number: %s\n", text.c_str());
        std::exit(64);
    }
    return value;
}

// Prints the reply even when it reports a failure, so its details reach the user. A reply without
// "ok" counts as failed and gives 1.
int send(const Json& request) {
    auto reply = ostrel::machine::query(request);
    if (!reply) {
        std::fprintf(stderr, "the simulated Mac does not answer\n");
        return 69;
    }
    std::printf("%s\n", reply->dump(2).c_str());
    return reply->value("ok", false) ? 0 : 1;
}

// The whole write log, page by page: one reply must fit in a frame, the log need not.
int log(bool clear) {
    // Entries from all pages are gathered here and printed as one document in the shape of a
    // single reply.
    Json all = {{"ok", true}, {"writes", Json::array()}};
    std::int64_t after = 0;
    while (true) {
        // "after" carries the last sequence number seen, so each request continues where the
        // previous page ended; 0 starts before the first entry, since numbering begins at 1.
        auto reply = ostrel::machine::query({{"op", "control.log"}, {"after", after}, {"clear", clear}});
        // The repeated request leaves out "clear" and lets send() print the outcome and choose the
        // exit status.
        if (!reply || !reply->value("ok", false)) return send({{"op", "control.log"}, {"after", after}});
        for (auto& entry : (*reply)["writes"]) {
            // The sequence is read before the entry is moved into the result, because a moved-from
            // entry no longer has it.
            after = entry.value("sequence", after);
            all["writes"].push_back(std::move(entry));
        }
        // Each page overwrites the count, so the output shows the one from the last page.
        all["dropped"] = reply->value("dropped", 0);
        // A reply without "more" ends the loop too.
        if (!reply->value("more", false)) break;
    }
    std::printf("%s\n", all.dump(2).c_str());
    return 0;
}

// Goes through the same SMC calls as a client program rather than a control request, so it shows
// what such a program would get, including the error status of a failed read.
int readKey(const std::string& key) {
    std::uint32_t connection = 0;
    std::int32_t status = ostrel::tq_smc_open(&connection);
    if (status != 0) {
        std::fprintf(stderr, "SMC open: 0x%X\n", static_cast<unsigned>(status));
        return 69;
    }
    ostrel::TQSMCValue value{};
    status = ostrel::tq_smc_read(connection, key.c_str(), &value);
    // Closing before the status check releases the connection on both the failing and the
    // successful path.
    ostrel::tq_smc_close(connection);
    if (status != 0) {
        std::fprintf(stderr, "%s: 0x%X\n", key.c_str(), static_cast<unsigned>(status));
        return 1;
    }
    double number = 0;
    bool decoded = ostrel::tq_smc_decode(&value, &number);
    std::printf("%s [%s] %u bytes", key.c_str(), value.type, value.size);
    // A value that cannot be decoded still prints its type and size, and the command still returns
    // 0.
    if (decoded) std::printf(" = %g", number);
    std::printf("\n");
    return 0;
}

// Runs until the channel closes, then returns 0; 69 means that the connection or the subscription
// failed.
int events() {
    auto channel = ostrel::machine::currentLink()->connect();
    if (!channel) return 69;
    // The reply to the subscription is taken here, so the loop below does not print it as an
    // event.
    auto reply = ostrel::machine::exchange(*channel, ostrel::machine::jsonFrame({{"op", "subscribe"}}));
    if (!reply) return 69;
    ostrel::machine::Frame frame;
    while (channel->receive(frame)) {
        auto event = ostrel::machine::decodeJson(frame);
        // A frame that does not decode as JSON is skipped without ending the stream.
        if (!event) continue;
        std::printf("%s\n", event->dump().c_str());
        // Output to a pipe is buffered in blocks, so without the flush a reading script could see
        // an event long after it was acknowledged.
        std::fflush(stdout);
        // Only willSleep is acknowledged, with the id it arrived with; other events are just
        // printed.
        if (event->value("event", "") == "willSleep")
            channel->send(ostrel::machine::jsonFrame({{"op", "ack"}, {"id", event->value("id", 0)}}));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The option is recognised only in front of the command. Removing both words leaves the
    // command at index 0, and the link must be installed before any request goes out.
    if (args.size() >= 2 && args[0] == "--socket") {
        ostrel::machine::installLink(ostrel::machine::socketLink(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    // This reference points into args, so the vector must not change from here on.
    const std::string& command = args[0];
    const std::size_t n = args.size();

    // Each test checks the command together with its word count, n including the command itself,
    // so a known command with missing or extra arguments falls through to the usage text.
    if (command == "state" && n == 1) return send({{"op", "state"}});
    if (command == "load" && n == 2) return send({{"op", "control.load"}, {"load", number(args[1])}});
    if (command == "temp" && n == 3) {
        Json request = {{"op", "control.temperature"}, {"name", args[1]}};
        // Leaving "celsius" out is what asks for a release.
        if (args[2] != "release") request["celsius"] = number(args[2]);
        return send(request);
    }
    if (command == "fault" && (n == 3 || n == 4)) {
        Json request = {{"op", "control.fault"}, {"key", args[1]}, {"kind", args[2]}};
        // The kind decides which field carries the value: "size 4" sends size as 4, and "short"
        // without a value sends no outputSize. A value after a kind that takes none is a usage
        // error. Fractions are cut off, so 2.9 becomes 2.
        if (n == 4) {
            if (args[2] == "type") request["type"] = args[3];
            else if (args[2] == "size") request["size"] = static_cast<int>(number(args[3]));
            else if (args[2] == "result") request["result"] = static_cast<int>(number(args[3]));
            else if (args[2] == "short") request["outputSize"] = static_cast<int>(number(args[3]));
            else return usage();
        }
        return send(request);
    }
    if (command == "foreign" && n == 3) {
        Json request = {{"op", "control.foreign"}, {"fan", static_cast<int>(number(args[1]))}};
        // As with temperatures, a request without "rpm" lets the fan go.
        if (args[2] != "release") request["rpm"] = number(args[2]);
        return send(request);
    }
    if (command == "power" && n == 2 && (args[1] == "ac" || args[1] == "battery"))
        return send({{"op", "control.power"}, {"type", args[1] == "ac" ? "AC Power" : "Battery Power"}});
    if (command == "sleep" && n <= 2) {
        Json request = {{"op", "control.sleep"}};
        // Without an argument no timeout is sent, which leaves the choice to the service.
        if (n == 2) request["timeout"] = number(args[1]);
        return send(request);
    }
    if (command == "idle-sleep" && n <= 2) {
        Json request = {{"op", "control.idleSleep"}};
        if (n == 2) request["timeout"] = number(args[1]);
        return send(request);
    }
    if (command == "wake" && n == 1) return send({{"op", "control.wake"}});
    // "on" means the outage is in force, so "outage smc on" sends gone as true and takes the
    // service away.
    if (command == "outage" && n == 3 && (args[2] == "on" || args[2] == "off"))
        return send({{"op", "control.outage"}, {"service", args[1]}, {"gone", args[2] == "on"}});
    // The only second word accepted is "clear", so n == 2 serves as the flag.
    if (command == "log" && (n == 1 || (n == 2 && args[1] == "clear"))) return log(n == 2);
    if (command == "step" && n == 2) return send({{"op", "control.step"}, {"seconds", number(args[1])}});
    if (command == "reset" && n == 1) return send({{"op", "control.reset"}});
    if (command == "read" && n == 2) return readKey(args[1]);
    if (command == "events" && n == 1) return events();
    // Reached by unknown commands and by known ones whose arguments did not fit.
    return usage();
}
