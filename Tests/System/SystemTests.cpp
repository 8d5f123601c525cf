// End-to-end runs of the real daemon (fixture: SystemFixture.hpp).
#include "SystemFixture.hpp"

namespace ostrel {
namespace {

// Drives the real daemon against a simulated Mac and checks it from two sides: the status its
// clients get back, and the fan modes and speeds the machine itself shows. Most tests wait for the
// daemon to serve, send a policy, change the machine, then poll, because the daemon moves the fans
// some time after it has replied. Checks made without polling are deliberate: there the state must
// already hold when the previous call returns.
TEST_F(System, FixedShareRampsTheFansUnderTheMarker) {
    ASSERT_TRUE(serving());
    auto applied = apply(FanPolicy::fixed(50, 1));
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->commandError);
    EXPECT_TRUE(markerExists());
    // The expected speed comes from the first fan's range and is compared with every fan, so this
    // holds only while the simulated fans share one range.
    const double target = FanEngine::rpm(50, applied->fans.at(0));
    EXPECT_TRUE(eventually([&] {
        return allFans([&](const sim::FanView& f) { return f.mode == 1 && std::fabs(f.actual - target) < 30; });
    }));
    FanHelperStatus s = now();
    EXPECT_TRUE(s.controlling);
    EXPECT_EQ(s.message, "Ostrel controls fans");
    EXPECT_EQ(s.helperBuild, "206");
    // Compares the whole permission set, so one extra group or other bit fails as surely as a
    // missing owner bit.
    EXPECT_EQ(fs::status(markerPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(System, ClientsNotSignedAsTheApplicationAreRefused) {
    ASSERT_TRUE(serving());
    EXPECT_EQ(client({"status"}, "unsigned").exit, 3);
    EXPECT_EQ(client({"status"}, "other").exit, 3);
    // Exit 3 can also mean that no reply came. This success shows the daemon was answering, so the
    // two results above are refusals.
    EXPECT_EQ(client({"status"}, "app").exit, 0);
}

TEST_F(System, RulesFollowTheTemperatureWithHysteresis) {
    ASSERT_TRUE(serving());
    FanCurveRule rule;
    rule.id = Uuid(Uuid::Bytes{9});
    rule.fan = "all";
    rule.percentage = 60;
    rule.source = "highestCPU";
    rule.aboveCelsius = 70;
    FanPolicy policy;
    policy.mode = FanPolicyMode::rules;
    policy.rules = {rule};
    policy.rampSeconds = 1;
    // Pinned before the policy is sent, so the rule already applies when the daemon first
    // evaluates it.
    pin("node:cpu", 76);
    ASSERT_TRUE(apply(policy));
    EXPECT_TRUE(eventually([&] { return allFans(manual); }));
    pin("node:cpu", 68); // below the threshold, above its 5 °C hysteresis
    // A wrong release could come late, so the condition must stay true for the whole 1.5 s; a
    // single look could pass too early.
    EXPECT_TRUE(holdsFor([&] { return allFans(manual); }, 1500ms));
    // The rule lets go below 70 - 5 = 65 °C, so 68 kept it active and 60 ends it.
    pin("node:cpu", 60);
    EXPECT_TRUE(eventually([&] { return allFans(automatic); }));
    EXPECT_EQ(now().message, "Ostrel · macOS controls the fans below your rules");
}

TEST_F(System, ThermalProtectionRunsEveryFanAtMaxFrom95Until85) {
    ASSERT_TRUE(serving());
    // A low share, so the 6800 rpm target seen later cannot come from the policy itself.
    ASSERT_TRUE(apply(FanPolicy::fixed(30, 1)));
    mac([](sim::SimulatedMac& m) {
        m.setLoad(1);
        return 0;
    });
    pin("node:cpu", 97);
    EXPECT_TRUE(
        eventually([&] { return allFans([](const sim::FanView& f) { return f.mode == 1 && f.target == 6800; }); }));
    FanHelperStatus s = now();
    EXPECT_TRUE(s.safetyBoost);
    EXPECT_EQ(s.message, "Thermal protection · Max until below 85°C");
    // Below the 85 °C release point, not just below the 95 °C trigger: at 90 the boost would have
    // to stay.
    pin("node:cpu", 83);
    EXPECT_TRUE(eventually([&] {
        auto current = status();
        return current && !current->safetyBoost;
    }));
    // The fixed policy outlives the boost and takes over again without a client sending it a
    // second time.
    EXPECT_EQ(now().reason, "fixed");
}

TEST_F(System, LostTemperaturesHandTheFansBack) {
    ASSERT_TRUE(serving());
    auto applied = apply(FanPolicy::fixed(50, 1));
    ASSERT_TRUE(applied && applied->thermalObservation);
    ASSERT_TRUE(eventually([&] { return allFans(manual); }));
    // The faults go on exactly the keys the daemon reported as valid in its reply, which leaves it
    // none of the readings it was relying on.
    mac([&](sim::SimulatedMac& m) {
        for (const auto& [key, value] : applied->thermalObservation->validReadings) m.setFault(key, sim::KeyFault{});
        return 0;
    });
    EXPECT_TRUE(eventually([&] { return allFans(automatic); }));
    FanHelperStatus s = now();
    EXPECT_TRUE(s.temperatureUnknown == true);
    EXPECT_EQ(s.message, "macOS controls the fans · CPU/GPU temperature unavailable");
}

TEST_F(System, AnotherFanControlProgramIsNamedAndLeftAlone) {
    ASSERT_TRUE(serving());
    // A plain sleep whose first argument poses as the other program's path. It has to be running
    // before the policy is sent, so that the daemon can put a name to the foreign control.
    pid_t other = spawn("/bin/sleep", {"/tmp/TG Pro", "60"});
    mac([](sim::SimulatedMac& m) { return m.forceForeign(0, 3000); });
    auto applied = apply(FanPolicy::fixed(50, 1));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->externalController, "TG Pro");
    EXPECT_EQ(applied->message, "External fan control · switch TG Pro to automatic");
    EXPECT_FALSE(markerExists());
    // Only fan 0 was forced from outside. The untouched fan must stay automatic too, so the daemon
    // does not take over the remaining fans.
    EXPECT_EQ(fan(1).mode, 0);
    ::kill(other, SIGKILL);
    waitExit(other);
}

TEST_F(System, AMacThatRefusesManualModeIsLeftToMacOS) {
    ASSERT_TRUE(serving(profileWith([](Json& p) { p["firmware"]["manual"] = "never"; })));
    ASSERT_TRUE(apply(FanPolicy::fixed(60, 1)));
    const std::string refusal =
        "This Mac did not hand fan control to Ostrel. macOS keeps controlling the fans; Ostrel will retry in a minute.";
    // The reply to apply does not settle this: the refusal shows only once the daemon has tried to
    // take the fans, hence the polling.
    EXPECT_TRUE(eventually([&] { return now().commandError == refusal; }));
    EXPECT_TRUE(allFans(automatic));
    EXPECT_TRUE(eventually([&] { return now().reason == "system"; }));
}

TEST_F(System, SleepWaitsForTheHandBackAndWakeResumes) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(50, 1)));
    ASSERT_TRUE(eventually([&] { return allFans(manual); }));
    auto slept = machine::query({{"op", "control.sleep"}, {"timeout", 30}});
    ASSERT_TRUE(slept);
    EXPECT_EQ(slept->value("answered", 0), 1) << slept->dump();
    // Not polled: the hand-back must be complete by the time the sleep request returns.
    EXPECT_TRUE(allFans(automatic)); // before sleep was allowed
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(now().sleeping, true);
    ASSERT_TRUE(machine::query({{"op", "control.wake"}}));
    EXPECT_TRUE(eventually([&] { return allFans(manual); }));
    // No client sent the policy again after waking, so the daemon must have kept it through sleep.
    EXPECT_EQ(now().policy, FanPolicy::fixed(50, 1));
}

TEST_F(System, SigtermHandsTheFansBackAndClearsTheMarker) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(50, 1)));
    ASSERT_TRUE(eventually([&] { return allFans(manual); }));
    EXPECT_EQ(stopHelper(SIGTERM), 0);
    // The process is gone by now, so nothing could still hand the fans back; it must happen before
    // the exit.
    EXPECT_TRUE(allFans(automatic));
    EXPECT_FALSE(markerExists());
}

TEST_F(System, ARestartedDaemonAdoptsTheMarkerAndHandsBack) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(50, 1)));
    ASSERT_TRUE(eventually([&] { return allFans(manual); }));
    // SIGKILL gives the daemon no chance to clean up, so the marker stays behind as the next
    // start's only sign here that fans were left forced.
    stopHelper(SIGKILL);
    ASSERT_TRUE(markerExists());
    startHelper();
    EXPECT_TRUE(eventually([&] { return allFans(automatic) && !markerExists(); }));
    EXPECT_FALSE(now().controlling);
}

TEST_F(System, RequestLimitsAndInvalidPolicies) {
    ASSERT_TRUE(serving());
    std::string body = FanPolicyRequest(FanPolicy::fixed(40, 1)).encode();
    // Trailing spaces are valid JSON, so only the size differs: a 200-byte body gets 16184 spaces
    // to reach 16384, and the second file has 16385. The encoded policy must be shorter than the
    // limit, or the unsigned subtraction wraps.
    body.append(16384 - body.size(), ' ');
    writeFile("/tmp/exact.json", body);
    writeFile("/tmp/over.json", body + " ");
    auto exact = request({"apply", "/tmp/exact.json"});
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->commandError);
    EXPECT_EQ(exact->policy, FanPolicy::fixed(40, 1));
    auto over = request({"apply", "/tmp/over.json"});
    ASSERT_TRUE(over);
    EXPECT_EQ(over->commandError, "Request too large");
    auto invalid = apply(FanPolicy::fixed(101, 1));
    ASSERT_TRUE(invalid);
    EXPECT_TRUE(invalid->commandError);
    // A refused policy changes nothing: the 40 % accepted earlier, not the 101 % just sent, is
    // still in force.
    EXPECT_EQ(invalid->policy, FanPolicy::fixed(40, 1));
}

TEST_F(System, TheLastClientsRequestWins) {
    ASSERT_TRUE(serving());
    ASSERT_TRUE(apply(FanPolicy::fixed(40, 1)));
    writeFile("/tmp/sixty.json", FanPolicyRequest(FanPolicy::fixed(60, 1)).encode());
    ASSERT_EQ(client({"apply", "/tmp/sixty.json"}).exit, 0);
    EXPECT_EQ(now().policy, FanPolicy::fixed(60, 1));
    auto released = request({"release"});
    ASSERT_TRUE(released);
    // Release goes to the system policy and does not fall back to the earlier client's 40 %.
    EXPECT_EQ(released->policy, FanPolicy::system);
}

TEST_F(System, TheLegacyRoleServesTheDictionaryProtocol) {
    // Machine and helper are started separately because this first helper is expected to exit
    // instead of serving.
    startMachine(profileWith([](Json& p) { p["osVersion"] = "12.7"; }));
    startHelper();
    EXPECT_EQ(waitExit(helper_), 1);
    // The process has been reaped, so its pid must not be used again as the running helper's.
    helper_ = -1;
    EXPECT_EQ(readFile("/tmp/helper.err"), "Use the Monterey helper installer\n");

    startHelper(legacyName);
    std::optional<FanHelperStatus> s;
    ASSERT_TRUE(eventually([&] { return (s = request({"--legacy", "status"})).has_value(); }));
    writeFile("/tmp/body.json", FanPolicyRequest(FanPolicy::fixed(50, 1)).encode());
    auto applied = request({"--legacy", "apply", "/tmp/body.json"});
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->policy, FanPolicy::fixed(50, 1));
    EXPECT_TRUE(eventually([&] { return allFans(manual); }));
    // The test client sends version 2 by default; another version gets no usable reply, even from
    // a properly signed client.
    EXPECT_EQ(client({"--legacy", "--version", "3", "status"}).exit, 3);
    EXPECT_EQ(client({"--legacy", "status"}, "other").exit, 3);
    auto restored = request({"--legacy", "restore"});
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->policy, FanPolicy::system);
    EXPECT_TRUE(eventually([&] { return allFans(automatic); }));
}

TEST_F(System, OnlyRootMayRunTheDaemon) {
    startMachine();
    helper_ = spawn(OSTREL_HELPER, {"OstrelFanHelper"}, "/dev/null", "/tmp/helper.err", [] {
        // The group goes first, since after setuid the process may no longer change it. Exit 126
        // keeps a failed drop apart from the daemon's own exit 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    });
    EXPECT_EQ(waitExit(helper_), 1);
    helper_ = -1;
    EXPECT_EQ(readFile("/tmp/helper.err"), "OstrelFanHelper requires launchd root service\n");
}

// A hot Max transfer as the updater leaves it: root-owned update folders, a stage with a running,
// signed guardian that keeps its heartbeat fresh, the journal and the record for this build.
TEST_F(System, AValidMaxTransferKeepsEveryFanAtMax) {
    startMachine();
    const std::string root(FixedPaths::updateRoot);
    const std::string stage = root + "/transaction-6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B";
    fs::create_directories(stage);
    // Sets the modes explicitly, because those of newly created folders depend on the umask.
    for (const std::string& folder : {std::string("/Library/Application Support"), root}) ::chmod(folder.c_str(), 0755);
    ::chmod(stage.c_str(), 0700);
    fs::copy_file("/bin/sleep", stage + "/OstrelUpdater");
    codesigning::signProgram(stage + "/OstrelUpdater", FanControlIdentity::app, FanControlIdentity::team, "",
                             *guardianKey_);
    pid_t guardian = spawn(stage + "/OstrelUpdater", {stage + "/OstrelUpdater", "120"});
    auto epoch = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const Json cooling{{"fan_minimums", {2317, 2317}}, {"fan_maximums", {6800, 6800}}};
    ProtectedFile::write(json::dump(Json{{"cooling", cooling}, {"nativeSystemOnly", false}, {"state", "applying"}}),
                         stage + "/journal.json", 0600);
    // Atomic because the heartbeat thread reads it while the test's thread clears it.
    std::atomic<bool> beating{true};
    auto beat = [&] {
        ProtectedFile::write(json::dump(Json{{"at", epoch()},
                                             {"maximum", true},
                                             {"holding", true},
                                             {"observing", false},
                                             {"spinning", true},
                                             {"fan_minimums", {2317, 2317}},
                                             {"fan_maximums", {6800, 6800}},
                                             {"fan_modes", {1, 1}},
                                             {"fan_targets", {6800, 6800}},
                                             {"fan_rpm", {6700, 6700}}}),
                             stage + "/guard.json", 0600);
    };
    // The first heartbeat is written here, before the thread exists, so the file is there when the
    // daemon starts.
    beat();
    std::thread heart([&] {
        while (beating) {
            beat();
            std::this_thread::sleep_for(100ms);
        }
    });
    ProtectedFile::write(json::dump(Json{{"build", "206"},
                                         {"created", epoch()},
                                         {"guardianPID", guardian},
                                         {"stage", stage},
                                         {"version", 1}}),
                         root + "/max-transfer.json", 0600);

    startHelper();
    ASSERT_TRUE(awaitService());
    // The daemon accepts the 30 % policy, but the transfer outranks it: the fans must go to 6800
    // rpm all the same.
    auto applied = apply(FanPolicy::fixed(30, 1));
    ASSERT_TRUE(applied);
    EXPECT_TRUE(
        eventually([&] { return allFans([](const sim::FanView& f) { return f.mode == 1 && f.target == 6800; }); }));
    FanHelperStatus s = now();
    EXPECT_TRUE(s.updateMaximumPinned == true);
    EXPECT_TRUE(s.safetyBoost);
    EXPECT_EQ(s.message, "Update cooling protection · Max retained");

    beating = false;
    // Joined before the guardian is killed, so no late heartbeat can make the transfer look alive,
    // and before the locals the thread uses go away.
    heart.join();
    ::kill(guardian, SIGKILL);
    waitExit(guardian);
    EXPECT_TRUE(eventually([&] { return now().updateMaximumPinned == false; }));
}

} // namespace
} // namespace ostrel
