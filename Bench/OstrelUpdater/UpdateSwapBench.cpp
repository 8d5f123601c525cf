// Figures of whole updates on the simulated Mac (root; the fixture of the updater's end-to-end runs,
// with a bundle of realistic size: 300 more files, 60 MB, every one changed by the update).
// Prints figures; it fails only when an install does not succeed.
//   - cooling across the daemon swap, with the daemon on System and on a fixed 30 % before the
//     update: uncovered time (50-ms samples), the window from the freeze to the guardian's first
//     hold, the longest gap between heartbeats, and the time from the freeze to every fan at Max;
//   - install time from the command to the published result, per phase, and the margin to the
//     guardian's 300-s watchdog.
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>

#include "FanControlCore/FanPolicy.hpp"
#include "Tests/System/UpdateFixture.hpp"

namespace ostrel {
namespace {

// One 5-ms look, on the raw monotonic clock the updater's trace uses.
struct Look {
    double at = 0;
    char daemon = '-';
    bool forcedToMax = false;   // every fan forced, target at its maximum
    bool spinningMax = false;   // every fan within 1 % of its maximum
    std::optional<double> beat; // the heartbeat's own time, wall clock
    bool holding = false;
};

class SwapBench : public UpdateSystem {
protected:
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }

    void shapeBundles(bundle::BundleContents& old, bundle::BundleContents& next) const override {
        for (int i = 0; i < 300; ++i) {
            const std::string path = "Contents/Resources/Assets/" + std::to_string(i) + ".bin";
            std::string content(200 * 1024, '\0');
            for (std::size_t j = 0; j < content.size(); j += 64) content[j] = static_cast<char>(i + j / 64);
            old.extraFiles[path] = content;
            content[0] = static_cast<char>(content[0] + 1);
            next.extraFiles[path] = content;
        }
    }

    void watch() {
        while (watching_) {
            Look look;
            look.at = clockRaw();
            const pid_t pid = daemonPid();
            look.daemon = pid > 0 ? processState(pid) : '-';
            machine_->service().withMachine([&](sim::SimulatedMac& m) {
                look.forcedToMax = look.spinningMax = m.fanCount() > 0;
                for (std::size_t i = 0; i < m.fanCount(); ++i) {
                    const double maximum = m.profile().fans[i].maximum;
                    look.forcedToMax = look.forcedToMax && m.fan(i).mode == 1 && m.fan(i).target >= maximum;
                    look.spinningMax = look.spinningMax && m.fan(i).actual >= maximum * 0.99;
                }
            });
            const fs::path stage = stage_.empty() ? (stage_ = activeStage()) : stage_;
            if (!stage.empty())
                if (auto beat = record(stage / "guard.json")) {
                    look.beat = beat->value("at", 0.0);
                    look.holding = beat->value("holding", false);
                }
            looks_.push_back(look);
            std::this_thread::sleep_for(5ms);
        }
    }

    // The daemon set to a fixed speed through a client signed as the application; false when the
    // daemon does not take it.
    bool fixedPolicy(std::int64_t percent) {
        fs::copy_file(OSTREL_TEST_CLIENT, "/tmp/client");
        codesigning::signProgram("/tmp/client", FanControlIdentity::app, FanControlIdentity::team, "", maker_);
        std::ofstream("/tmp/policy.json") << FanPolicyRequest(FanPolicy::fixed(percent, 1)).encode();
        // The job runs once bootstrapped, but its daemon may not serve yet.
        Outcome applied;
        eventually([&] { return (applied = runProgram({"/tmp/client", "apply", "/tmp/policy.json"})).exit == 0; }, 20s);
        if (applied.exit != 0) {
            std::cout << "apply: exit " << applied.exit << " " << applied.err << "\n";
            return false;
        }
        std::this_thread::sleep_for(5s); // the fans settle at the fixed speed
        return true;
    }

    void measure(const std::string& name) {
        crashAt("trace /tmp/trace.txt");
        const pid_t gui = startApplication();
        watching_ = true;
        std::thread watcher([this] { watch(); });
        const double started = clockRaw();
        const Outcome run = install(gui);
        const double ended = clockRaw();
        watching_ = false;
        watcher.join();
        ASSERT_EQ(run.exit, 0) << run.err;
        ASSERT_EQ(checkAfter(), "91");

        // The phases as the installer reached them.
        std::vector<std::pair<std::string, double>> phases;
        std::istringstream trace(slurp("/tmp/trace.txt"));
        for (std::string line; std::getline(trace, line);) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos) phases.emplace_back(line.substr(0, tab), std::stod(line.substr(tab + 1)));
        }
        auto reached = [&](const std::string& label) -> std::optional<double> {
            for (const auto& [phase, at] : phases)
                if (phase == label) return at;
            return std::nullopt;
        };

        std::optional<double> freeze, firstHold, allForced, allSpinning, handedBack;
        double longestGap = 0;
        std::optional<double> lastBeat;
        const double offset = wallClock() - clockRaw(); // heartbeat times are wall clock
        for (const Look& look : looks_) {
            if (!freeze && look.daemon == 'T') freeze = look.at;
            if (freeze && !firstHold && look.holding && look.beat) firstHold = *look.beat - offset;
            if (freeze && !allForced && look.forcedToMax) allForced = look.at;
            if (freeze && !allSpinning && look.spinningMax) allSpinning = look.at;
            if (look.beat && (!lastBeat || *look.beat != *lastBeat)) {
                if (lastBeat && *look.beat > *lastBeat) longestGap = std::max(longestGap, *look.beat - *lastBeat);
                lastBeat = look.beat;
            }
        }
        handedBack = reached("committed");

        const auto ms = [](std::optional<double> a, std::optional<double> b) {
            std::ostringstream text;
            if (a && b) text << std::fixed << std::setprecision(0) << (*b - *a) * 1000 << " ms";
            else text << "n/a";
            return text.str();
        };
        std::cout << "\n== " << name << "\n";
        std::cout << "uncovered 50-ms samples (whole run): " << uncoveredSamples() << " (" << uncoveredSamples() * 50
                  << " ms)\n";
        std::cout << "freeze -> guardian's first hold (heartbeat holding): " << ms(freeze, firstHold) << "\n";
        std::cout << "freeze -> every fan forced to Max: " << ms(freeze, allForced) << "\n";
        std::cout << "freeze -> every fan spinning at Max (99 %): " << ms(freeze, allSpinning) << "\n";
        std::cout << "longest gap between heartbeats: " << std::fixed << std::setprecision(0) << longestGap * 1000
                  << " ms\n";
        std::cout << "freeze -> committed: " << ms(freeze, handedBack) << "\n";
        std::cout << "install, command to published result: " << std::setprecision(1) << ended - started << " s\n";
        double previous = started;
        std::string previousName = "start";
        for (const auto& [phase, at] : phases) {
            if (phase.find('/') != std::string::npos || phase == "before-write") continue; // file steps
            std::cout << "  " << std::left << std::setw(20) << previousName << std::right << std::setw(8)
                      << std::setprecision(2) << at - previous << " s\n";
            previous = at;
            previousName = phase;
        }
        std::cout << "  " << std::left << std::setw(20) << previousName << std::right << std::setw(8)
                  << std::setprecision(2) << ended - previous << " s (to exit)\n";
        if (auto prepared = reached("prepared"))
            std::cout << "margin to the 300-s watchdog (guardian start to result): " << std::setprecision(1)
                      << 300 - (reached("published").value_or(ended) - *prepared) << " s\n";
    }

    std::atomic<bool> watching_{false};
    fs::path stage_;
    std::vector<Look> looks_;
};

TEST_F(SwapBench, DaemonOnSystem) { measure("daemon on System"); }

TEST_F(SwapBench, DaemonOnFixed30Percent) {
    if (!fixedPolicy(30)) GTEST_SKIP() << "the daemon did not take the fixed policy from the test's client";
    measure("daemon on a fixed 30 %");
}

} // namespace
} // namespace ostrel
