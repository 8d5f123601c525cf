// The time from Install to the reopened application on the simulated Mac (root; the fixture of the
// install tests: the headless driver, the HTTPS feed, pkexec and polkitd, the traced updater), and
// where it goes: the application's own steps from its recorded messages, the updater's phases from
// its trace. Prints figures; it fails only when the install does not succeed. Minutes long, so not a
// CTest case. Run by hand: build/release/Bench/Kaltro/UpdateInstallBench
#include <iomanip>
#include <iostream>

#include "Tests/System/UpdateInstallFixture.hpp"

namespace ostrel {
namespace {

class InstallBench : public UpdateInstall {
protected:
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }
};

TEST_F(InstallBench, InstallToTheReopenedApplication) {
    crashAt("trace /tmp/trace.txt");
    const pid_t driver = startDriver();
    send(driver, "check");
    ASSERT_TRUE(waitFor(driver, [](const Json& line) { return line.value("available", Json()) == 91; }));
    send(driver, "download");
    ASSERT_TRUE(waitFor(driver, message(std::string(UpdateSettingsService::downloadedText))));

    const double offset = wallClock() - clockRaw(); // driver events are wall clock, the trace raw
    const double start = wallClock();
    send(driver, "install-downloaded");
    const pid_t reopened = newDriver({driver}, 300s);
    ASSERT_GT(reopened, 0) << history(driver) << stageRecords();
    const auto first = waitFor(reopened, [](const Json& line) { return line.value("event", "") == "state"; });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->value("build", 0), 91);
    ASSERT_EQ(checkAfter(), "91");

    auto at = [&](pid_t pid, const std::function<bool(const Json&)>& match) -> std::optional<double> {
        if (auto line = waitFor(pid, match, 0s)) return line->value("at", 0.0);
        return std::nullopt;
    };
    std::vector<std::pair<std::string, double>> marks;
    auto mark = [&](const std::string& name, std::optional<double> when) {
        if (when) marks.emplace_back(name, *when);
    };
    mark("install pressed", start);
    mark("verified, prompt", at(driver, message(std::string(UpdateSettingsService::authorizationNeeded))));
    mark("authorized", at(driver, message(std::string(UpdateSettingsService::preparingProtection))));
    std::istringstream trace(slurp("/tmp/trace.txt"));
    for (std::string line; std::getline(trace, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string phase = line.substr(0, tab);
        if (phase.find('/') != std::string::npos || phase == "before-write") continue; // file steps
        marks.emplace_back("updater " + phase, std::stod(line.substr(tab + 1)) + offset);
    }
    mark("old application quit", at(driver, [](const Json& line) { return line.value("event", "") == "quit"; }));
    mark("reopened, first state", first->value("at", 0.0));
    std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    std::cout << "\n== Install to the reopened application: " << std::fixed << std::setprecision(2)
              << marks.back().second - start << " s\n";
    for (std::size_t i = 1; i < marks.size(); ++i)
        std::cout << "  " << std::left << std::setw(34) << marks[i - 1].first << " -> " << std::setw(34) << marks[i].first
                  << std::right << std::setw(8) << marks[i].second - marks[i - 1].second << " s\n";
    std::cout << "uncovered 50-ms samples: " << uncoveredSamples() << "\n";
}

} // namespace
} // namespace ostrel
