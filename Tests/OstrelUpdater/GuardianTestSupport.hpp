/*
 * Runs the cooling code against real files but a simulated machine. FakeHost keeps a stage in a
 * temporary folder, where tests and guardian exchange the state, command and guard files, and it
 * records the calls made on it. CoolingFixture wires that host, the machine and a manual clock
 * into one context. Each pause of the context hands control back to the test, which may change
 * something there or end the loop by an exception.
 */
#pragma once

// A stage of the test's own, the storage object's part as the cooling side sees it, and a simulated
// Mac in this process whose time moves only with the context's pauses.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "OstrelUpdater/CoolingContext.hpp"
#include "OstrelUpdater/UpdaterHost.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel::updater::testing {

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of its statement, so the text is fully written before
// the mode is set and before a reader comes.
inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

// The message of whatever `action` throws; empty when it returns.
inline std::string failureOf(const std::function<void()>& action) {
    // Catches what derives from std::exception; a StopLoop does not and passes through.
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

class FakeHost final : public UpdaterHost {
public:
    FakeHost() {
        // mkdtemp replaces the six X in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/ostrel-guardian-test-XXXXXX";
        base = ::mkdtemp(pattern);
        root = base + "/OstrelUpdates";
        stage = root + "/transaction-0A8F5D52-8C0B-4D6A-9A38-31B25D7A1C11";
        std::filesystem::create_directories(stage);
        markerPath = base + "/owned";
    }
    ~FakeHost() override {
        // The overload with an error code does not throw on a failed removal, which in a
        // destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    // These accessors return references to the fields below, so a test sees at once what the code
    // under test sets, and the other way round.
    std::optional<UpdateCoolingCapability>& insuranceCapability() override { return capability; }
    bool& nativeSystemOnly() override { return native; }
    bool& ownStoppedHelper() override { return stopped; }
    bool& hotTransaction() override { return hot; }
    void setOwnedStage(const std::string& path) override { owned = path; }
    bool requireNotarization() const override { return true; }
    std::string app() const override { return base + "/Ostrel.app"; }
    std::string rootDirectory() const override { return root; }
    std::string marker() const override { return markerPath; }

    void secureStage(const std::string&) override {}
    json::Json load(const std::string& path) override {
        std::ifstream in(path, std::ios::binary);
        // A missing record is a system error with ENOENT, kept apart from one that parses but is
        // no object: "[1]" gives "Invalid update record."
        if (!in) throw std::system_error(ENOENT, std::generic_category(), path);
        json::Json value = json::parse(readText(path));
        if (!value.is_object()) throw UpdateFailure("Invalid update record.");
        return value;
    }
    std::string readState(const std::string& path) override {
        std::ifstream in(path + "/state", std::ios::binary);
        return in ? readText(path + "/state") : "unknown";
    }
    void state(const std::string& path, const std::string& word) override { writeText(path + "/state", word); }
    // Also writes "done" as the stage's command, the word that ends a guardian's loop.
    void publishCompletion(const std::string& path, json::Json record) override {
        published.push_back(record);
        writeText(path + "/command", "done");
    }
    void reopen(std::uint32_t user) override { calls.push_back("reopen " + std::to_string(user)); }
    void installAnchor(const std::string&) override { calls.push_back("anchor"); }
    // The call is recorded before it may fail, so a failed rollback still shows in calls. The
    // failure comes before the state is written, which leaves the old state word in place.
    void restore(const std::string&, bool guardianOwns) override {
        calls.push_back(guardianOwns ? "restore owned" : "restore");
        if (restoreFails) throw UpdateFailure(*restoreFails);
        state(stage, "rolled-back");
    }
    bool sameTarget(const json::Json&) override { return true; }

    void journal(json::Json value) { writeText(stage + "/journal.json", value.dump()); }
    json::Json guard() { return json::parse(readText(stage + "/guard.json")); }

    std::string base;
    std::string root;
    std::string stage;
    std::string markerPath;
    std::optional<UpdateCoolingCapability> capability;
    bool native = false;
    bool stopped = false;
    bool hot = false;
    std::optional<std::string> owned;
    std::optional<std::string> restoreFails;
    std::vector<std::string> calls;
    std::vector<json::Json> published;
};

// Thrown by a pause to end a loop that has no end of its own.
struct StopLoop {};

// The context around a fake host, an in-process Mac and a manual clock that its pauses move.
struct CoolingFixture {
    // The lambdas capture this, so a fixture must stay where it was built: a copy's context would
    // still move the first one's clock and machine.
    explicit CoolingFixture(const char* profile = "mac14-5") : machine(profile), context(host) {
        context.clock = &clock;
        context.pause = [this](double seconds) {
            // Counted first, so onPause sees 1 at the first pause. Time moves before onPause runs,
            // and the stop comes last: with stopAfter at 3, the third onPause still runs.
            ++pauses;
            clock.advance(seconds);
            machine.advance(seconds);
            if (onPause) onPause();
            // The count goes on across runs. After a run stopped at 3, a second one with the same
            // limit ends at its first pause unless the test sets pauses back to 0.
            if (stopAfter && pauses >= *stopAfter) throw StopLoop{};
        };
        context.launchctl = [this](const std::vector<std::string>& arguments, double) {
            std::string line;
            for (const auto& argument : arguments) line += (line.empty() ? "" : " ") + argument;
            launchctl.push_back(line);
            if (launchctlFails) throw UpdateFailure("launchctl failed");
        };
        context.services = &services;
        context.callHelper = [this](bool restore) {
            // Counted before the check, so calls to an unavailable helper count too. With no
            // status function set, the helper is unavailable, which is the default.
            ++helperCalls;
            if (restore) ++restoreCalls;
            if (!status) throw UpdateFailure("Cooling helper is unavailable.");
            return status(restore);
        };
        context.modernSystem = [this] { return modern; };
    }

    template <typename F>
    auto mac(F&& f) {
        return machine.withMachine(std::forward<F>(f));
    }

    // The host must stay declared above the context: members are built in this order, and the
    // context is built from the host.
    FakeHost host;
    sim::testing::InProcessMachine machine;
    ManualClock clock;
    platform::FakeServiceManagement services;
    CoolingContext context;
    std::vector<std::string> launchctl;
    bool launchctlFails = false;
    bool modern = true;
    std::function<FanHelperStatus(bool restore)> status;
    std::function<void()> onPause;
    std::optional<int> stopAfter;
    int pauses = 0;
    int helperCalls = 0;
    int restoreCalls = 0;
};

} // namespace ostrel::updater::testing
