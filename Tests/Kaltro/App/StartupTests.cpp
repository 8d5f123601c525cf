/*
 * Checks what the program does before its interface starts: waiting out an updater, serving the
 * fan helper switches, preparing the home and choosing the interface path. The code under test
 * takes its clock, sleep, signature check and re-execution as callbacks, so the tests hand it
 * fakes that record calls and move a made-up time. Gate builds them for the barrier and Switches
 * for the diagnostics; both bind their lambdas to this, so the object must outlive the callbacks
 * and stay in place. The fake re-execution throws, and failureOf turns that into a text to
 * compare.
 */
#include "Kaltro/App/OstrelMain.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateStartupBarrier.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace ostrel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct StatusFolder {
    fs::path path;
    StatusFolder() {
        // mkdtemp writes the unique ending over the six X's, so the name has to be a writable
        // array, not a literal.
        char name[] = "/tmp/ostrel-startup-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~StatusFolder() { fs::remove_all(path); }
    std::string write(const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the path is returned. Opening truncates the file, so one folder can serve several
        // texts in turn.
        std::ofstream(path / "status.json") << text;
        return (path / "status.json").string();
    }
};

// A barrier whose clock moves 0.2 s per sleep, and which records what happened after the wait.
struct Gate {
    // Seconds. Just the sleep callback moves it, so its distance from 1000 is the time spent
    // waiting.
    double now = 1000;
    std::vector<bool> answers; // busy answers in turn; the last one repeats
    std::size_t asked = 0;
    std::optional<std::string> executable = "/Applications/Ostrel.app/Contents/MacOS/Kaltro";
    std::vector<std::string> validated;
    std::optional<std::pair<std::string, std::vector<std::string>>> reexecuted;
    bool refuseSignature = false;

    OstrelMain::UpdateGate gate() {
        OstrelMain::UpdateGate gate;
        gate.busy = [this] {
            // The index stops at the last answer: {true, false} gives true, then false for each
            // later call. The list must not be empty when this runs, because size() - 1 would wrap
            // around to a huge index.
            const bool answer = answers[std::min(asked, answers.size() - 1)];
            ++asked;
            return answer;
        };
        gate.uptime = [this] { return now; };
        gate.sleep = [this](double seconds) { now += seconds; };
        gate.validate = [this](const std::string& path) {
            validated.push_back(path);
            if (refuseSignature) throw UpdateFailure(UpdateSignature::signatureFailed);
        };
        gate.executable = [this] { return executable; };
        gate.reexecute = [this](const std::string& program, const std::vector<std::string>& arguments) {
            reexecuted.emplace(program, arguments);
            // A real re-execution replaces the process and does not come back. Throwing leaves the
            // barrier at the same point, and the text tells the tests that it got this far.
            throw std::logic_error("replaced");
        };
        return gate;
    }
};

// Gives the text of the exception that run ends with, or an empty string if it returns normally.
std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(UpdateBusy, OnlyARunningUpdatersTrueStatusHoldsTheStartBack) {
    StatusFolder folder;
    // The value must be the JSON boolean true under "updating" in an object: the number 1, a
    // string or an array holding true do not count, and unreadable text means not busy rather than
    // an error.
    const struct {
        const char* text; // nullptr: no file
        bool updaterRunning;
        bool busy;
    } cases[] = {
        {nullptr, true, false},
        {"", true, false},
        {"not json", true, false},
        {"[true]", true, false},
        {"{\"updating\": \"updating\"}", true, false},
        {"{\"updating\": 1}", true, false},
        {"{\"busy\": true}", true, false},
        {"{\"updating\": false}", true, false},
        {"{\"updating\": true}", true, true},
        // Left behind by an updater that ended: nothing runs that could ever clear it.
        {"{\"updating\": true}", false, false},
    };
    for (const auto& c : cases) {
        const std::string file = c.text ? folder.write(c.text) : (folder.path / "missing.json").string();
        EXPECT_EQ(OstrelMain::updateBusy(file, [&] { return c.updaterRunning; }), c.busy)
            << (c.text ? c.text : "no file") << " updater " << c.updaterRunning;
    }
}

TEST(UpdateBarrier, StartsAtOnceWhenNothingIsBusy) {
    StatusFolder folder;
    const std::string stale = folder.write("{\"updating\": true}");
    Gate gate;
    OstrelMain::UpdateGate real = gate.gate();
    // Replaces the scripted answers with the real check on a status whose updater has ended. It
    // reports not busy, so the barrier returns without a sleep, a signature check or a
    // re-execution.
    real.busy = [&] { return OstrelMain::updateBusy(stale, [] { return false; }); };
    OstrelMain::passUpdateBarrier({"Kaltro"}, real);
    EXPECT_EQ(gate.now, 1000);
    EXPECT_TRUE(gate.validated.empty());
    EXPECT_FALSE(gate.reexecuted);
}

TEST(UpdateBarrier, AfterAWaitChecksTheRunningBundleAndStartsAfresh) {
    Gate gate;
    gate.answers = {true, true, false};
    // Two busy answers cost two sleeps of 0.2 s, so the clock ends at 1000.4. The third answer
    // lets the barrier go on to the signature check and the re-execution, whose throw arrives
    // here.
    EXPECT_EQ(failureOf([&] {
                  OstrelMain::passUpdateBarrier({"Kaltro", "--legacy-ui-preview"}, gate.gate());
              }),
              "replaced");
    EXPECT_DOUBLE_EQ(gate.now, 1000.4);
    // Contents/MacOS/Kaltro is dropped from the executable's path to get the bundle. Comparing the
    // whole list also shows that it was checked once.
    EXPECT_EQ(gate.validated, std::vector<std::string>{"/Applications/Ostrel.app"});
    ASSERT_TRUE(gate.reexecuted);
    EXPECT_EQ(gate.reexecuted->first, "/Applications/Ostrel.app/Contents/MacOS/Kaltro");
    EXPECT_EQ(gate.reexecuted->second, (std::vector<std::string>{"Kaltro", "--legacy-ui-preview"}));
}

TEST(UpdateBarrier, FailuresAfterAWaitNeverStartTheProgramAgain) {
    // The first case stays busy without end, so it finishes just because sleeping moves the fake
    // clock to the barrier's limit. The others get past the wait and then fail on the signature or
    // the unknown path.
    const struct {
        const char* name;
        std::vector<bool> answers;
        bool refuseSignature;
        bool executableKnown;
        const char* failure;
    } cases[] = {
        {"still busy at the limit", {true}, false, true, UpdateStartupBarrier::unfinished},
        {"signature refused", {true, false}, true, true, UpdateSignature::signatureFailed},
        {"no executable", {true, false}, false, false, "Ostrel relaunch path is unavailable."},
    };
    for (const auto& c : cases) {
        Gate gate;
        gate.answers = c.answers;
        gate.refuseSignature = c.refuseSignature;
        if (!c.executableKnown) gate.executable.reset();
        EXPECT_EQ(failureOf([&] { OstrelMain::passUpdateBarrier({"Kaltro"}, gate.gate()); }), c.failure) << c.name;
        EXPECT_FALSE(gate.reexecuted) << c.name;
    }
}

TEST(UpdateBarrier, AProgramOutsideABundleIsCheckedItself) {
    Gate gate;
    gate.answers = {true, false};
    gate.executable = "/opt/kaltro/Kaltro";
    // Called for its catch alone, which absorbs the "replaced" throw.
    failureOf([&] { OstrelMain::passUpdateBarrier({"Kaltro"}, gate.gate()); });
    EXPECT_EQ(gate.validated, std::vector<std::string>{"/opt/kaltro/Kaltro"});
}

namespace {

struct Switches {
    std::string out, error;
    std::optional<int> status;
    int installs = 0, removals = 0;

    void run(const std::vector<std::string>& arguments, const OstrelDiagnostics::Services& services) {
        std::ostringstream outStream, errorStream;
        status = OstrelDiagnostics::serve(arguments, services, outStream, errorStream);
        out = outStream.str();
        error = errorStream.str();
    }

    OstrelDiagnostics::Services services(bool installFails,
                                         std::function<void(std::function<void(std::exception_ptr)>)> removal) {
        OstrelDiagnostics::Services services;
        services.install = [this, installFails] {
            ++installs;
            if (installFails) throw std::runtime_error("Registration refused.");
        };
        services.description = [] { return "Fan control is enabled."; };
        services.unregister = [this, removal](std::function<void(std::exception_ptr)> completion) {
            ++removals;
            removal(std::move(completion));
        };
        // Short, so that the cases without an answer end quickly. The expected message still says
        // 10 seconds, because its text does not follow this value.
        services.removalWait = 200ms;
        return services;
    }
};

} // namespace

TEST(Switches, RegistrationPrintsTheStateOrTheErrorAndWinsOverRemoval) {
    auto none = [](std::function<void(std::exception_ptr)> completion) { completion(nullptr); };
    Switches ok;
    ok.run({"Kaltro", "--unregister-fan-helper", "--register-fan-helper"}, ok.services(false, none));
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "Fan control is enabled.\n");
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.removals, 0);

    Switches refused;
    refused.run({"Kaltro", "--register-fan-helper"}, refused.services(true, none));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.error, "Registration refused.\n");

    Switches neither;
    // With one dash instead of two it is not the switch, so the status stays empty and neither
    // service is called.
    neither.run({"Kaltro", "--legacy-ui-preview", "-register-fan-helper"}, neither.services(false, none));
    EXPECT_FALSE(neither.status);
    EXPECT_EQ(neither.installs + neither.removals, 0);
}

TEST(Switches, RemovalSucceedsOnlyWhenItCompleted) {
    // Declared outside the loop because a thread may still run when its case is over. The last
    // case answers after 400 ms against a wait of 200 ms; by then its Switches object may be gone,
    // so the completion must keep alive whatever it touches.
    std::vector<std::thread> late;
    const struct {
        const char* name;
        std::function<void(std::function<void(std::exception_ptr)>)> removal;
        int status;
        const char* error;
    } cases[] = {
        {"done on another thread", [&](auto completion) { late.emplace_back([completion] { completion(nullptr); }); }, 0,
         ""},
        {"failed", [](auto completion) { completion(std::make_exception_ptr(std::runtime_error("Removal refused."))); },
         1, "Removal refused.\n"},
        {"never answers", [](auto) {}, 1, "Removing the fan helper did not finish within 10 seconds.\n"},
        // The answer comes after the wait gave up: it must change nothing, and must not crash.
        {"answers too late",
         [&](auto completion) {
             late.emplace_back([completion] {
                 std::this_thread::sleep_for(400ms);
                 completion(nullptr);
             });
         },
         1, "Removing the fan helper did not finish within 10 seconds.\n"},
    };
    for (const auto& c : cases) {
        Switches switches;
        switches.run({"Kaltro", "--unregister-fan-helper"}, switches.services(false, c.removal));
        EXPECT_EQ(switches.status, c.status) << c.name;
        EXPECT_EQ(switches.error, c.error) << c.name;
        EXPECT_EQ(switches.out, "") << c.name;
    }
    // Destroying a thread that is still joinable ends the program, so each one is joined first.
    for (auto& thread : late) thread.join();
}

TEST(Home, DifferingUserIdsEndTheStartWithTheHomeLine) {
    std::ostringstream error;
    EXPECT_FALSE(OstrelMain::prepareHome(501, 0, error));
    EXPECT_EQ(error.str(), "Ostrel could not establish the user's home context.\n");
}

TEST(InterfacePath, TheScenePathNeedsMacOS13AndNoLegacyPreview) {
    EXPECT_TRUE(OstrelMain::scenePath({"Kaltro"}, true));
    EXPECT_FALSE(OstrelMain::scenePath({"Kaltro", "--legacy-ui-preview"}, true));
    EXPECT_FALSE(OstrelMain::scenePath({"Kaltro"}, false));
    EXPECT_FALSE(OstrelMain::scenePath({"Kaltro", "--legacy-ui-preview"}, false));
}
